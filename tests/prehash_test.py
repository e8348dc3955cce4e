"""The proof that the two reported states are right: for every key length the
tool accepts, in both entry modes, the states equal OpenSSL's chaining values
after the first block of key XOR pad, and finishing HMAC-SHA-256 from them
gives what OpenSSL's HMAC() gives, over messages of many lengths."""

import random

import harness


# Around the block boundaries of the inner hash (55/56, 64, 119/120) and long.
MESSAGE_LENGTHS = [0, 1, 31, 32, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4095, 4096]


def main():
    args = harness.arguments()
    oracle = harness.Oracle(args.oracle)
    failures = harness.Failures()
    rng = random.Random(4231)

    for key, data, mac in harness.RFC4231:
        case = f"RFC 4231 key {key.hex()}"
        failures.equal(oracle.hmac(key, data), mac, case, "the oracle agrees with the RFC")
        for hex_entry in harness.entry_modes(key):
            report = harness.states_of_run(args, key, hex_entry, failures, case)
            if report:
                failures.equal(oracle.finish(*report, data), mac, f"{case} hex={hex_entry}", "HMAC")

    messages = [bytes(rng.randrange(256) for _ in range(n)) for n in MESSAGE_LENGTHS]
    for length in range(33):
        key = harness.typeable_key(rng, length)
        reports = {}
        for hex_entry in (False, True):
            case = f"key of {length} bytes {key.hex()} entered as {'hex' if hex_entry else 'text'}"
            report = harness.states_of_run(args, key, hex_entry, failures, case)
            if not report:
                continue
            reports[hex_entry] = report
            failures.equal(report, oracle.states(key), case, "states against OpenSSL's first block")
            for msg in messages:
                failures.equal(oracle.finish(*report, msg), oracle.hmac(key, msg), case,
                               f"HMAC of a {len(msg)}-byte message")
        failures.equal(reports.get(False), reports.get(True), f"key of {length} bytes",
                       "text and hex entry give the same states")

    # The key block cannot tell a key from the same key followed by zero bytes.
    key = bytes.fromhex("00112233445566778899")
    plain = harness.states_of_run(args, key, True, failures, "key without trailing zeros")
    for zeros in (1, 6, 22):
        padded = harness.states_of_run(args, key + bytes(zeros), True, failures,
                                       f"key with {zeros} trailing zeros")
        failures.equal(padded, plain, f"key with {zeros} trailing zeros", "same states")

    failures.equal(harness.states_of_run(args, b"", False, failures, "empty key"),
                   oracle.states(bytes(64)), "empty key", "states of 64 bytes 0x36 and 0x5c")
    failures.finish()


if __name__ == "__main__":
    main()
