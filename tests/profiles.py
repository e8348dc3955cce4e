"""The check on execution profiles shared by the Cortex-M and RV32 legs:
tests/cortexm/bench.c run once a command under tests/cortexm/profile_plugin.c,
whose profile (how often each instruction ran) must not tell secrets
apart."""

# bench.c's key states, messages and changes of the MAC (its KEYS,
# MESSAGES and PATTERNS).
KEY_STATES, MESSAGES, PATTERNS = 3, 2, 4


def check_constant_time(failures, profiler, elf, case):
    """The profile of one HMAC must not tell key states or messages apart,
    nor verify's the right MAC from wrong ones; the compare that stops at
    the first difference, as control, must be told apart. profiler.run(elf,
    command) gives (profile, standard output) of one run."""
    hmacs = {f"c{k}{m}": profiler.run(elf, f"c{k}{m}")[0] for k in range(KEY_STATES) for m in range(MESSAGES)}
    first = hmacs["c00"]
    different = [c for c, p in hmacs.items() if p != first]
    failures.equal(different, [], case, "HMACs whose profile differs from that of key state 0, message 0")
    for kind, what in (("v", "verify"), ("l", "the early-exit control")):
        runs = [profiler.run(elf, f"{kind}{v}_") for v in range(PATTERNS)]
        failures.equal([out.strip() for _, out in runs], ["1", "0", "0", "0"], case,
                       f"{what}'s answers on the right MAC and three wrong ones")
        same = all(p == runs[0][0] for p, _ in runs)
        if kind == "v":
            failures.check(same, case, "verify's profile differs between the right MAC and wrong ones")
        else:
            failures.check(not same, case, "the profiles of a compare that stops at the first difference "
                           "are all the same: the check cannot see")
