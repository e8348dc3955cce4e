/* A QEMU TCG plugin (plugin API version 1, as qemu-system-arm and
 * qemu-system-riscv32 7.2 load it) that writes an exact execution profile:
 * for every instruction address, how often it ran, how often control then
 * went anywhere but the next address (a taken branch), and how often it was
 * entered by falling through from the instruction just before it. Load it
 * with
 *   -plugin profile_plugin.so,out=FILE
 * At exit FILE holds one line per instruction that ran:
 *   ADDRESS SIZE EXECUTED LEFT FALLEN_INTO
 * the address in hex, the rest in decimal. With full=on two columns
 * follow:
 *   MISPREDICTED MISALIGNED
 * how often a branch predictor with a 2-bit counter per instruction would
 * have guessed wrong whether control goes on to the next address, and how
 * many of the instruction's memory accesses had an address that is not a
 * multiple of their size. The counter starts weakly not taken, and a
 * taken guess needs a target seen before (a branch target buffer that
 * never forgets, and a return-address stack that predicts every return);
 * the table has no size, so no two branches share a counter.
 *
 * Debian ships no qemu-plugin.h, so the few functions used are declared here
 * from QEMU's documented plugin API. One vCPU is assumed (the Cortex-M
 * boards and the RISC-V virt machine as run here have one), so the
 * counters need no atomics. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef uint32_t qemu_plugin_meminfo_t;
typedef void (*qemu_plugin_vcpu_mem_cb_t)(unsigned int vcpu_index, qemu_plugin_meminfo_t info, uint64_t vaddr,
                                          void *userdata);
enum qemu_plugin_mem_rw { QEMU_PLUGIN_MEM_R = 1, QEMU_PLUGIN_MEM_W, QEMU_PLUGIN_MEM_RW };

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
void qemu_plugin_register_vcpu_mem_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_mem_cb_t cb,
                                      enum qemu_plugin_cb_flags flags, enum qemu_plugin_mem_rw rw,
                                      void *userdata);
unsigned int qemu_plugin_mem_size_shift(qemu_plugin_meminfo_t info);

#define PLUGIN_EXPORT __attribute__((visibility("default")))

PLUGIN_EXPORT int qemu_plugin_version = 1;

/* Open addressing on the address; the programs profiled here have a few
 * thousand distinct instructions. */
enum { TABLE_SIZE = 1 << 18 };

/* The predictor's counter: 0 and 1 guess not taken, 2 and 3 taken. */
enum { WEAKLY_NOT_TAKEN = 1, WEAKLY_TAKEN = 2, STRONGLY_TAKEN = 3 };

struct record {
    uint64_t address, executed, left, fallen_into, mispredicted, misaligned;
    uint32_t size, used, counter, target_seen;
};

static struct record *table;
static struct record *previous;
static char *out_path;
static int full;

static struct record *record_of(uint64_t address, uint32_t size)
{
    size_t i = (size_t)(address >> 1) & (TABLE_SIZE - 1);
    while (table[i].used && table[i].address != address)
        i = (i + 1) & (TABLE_SIZE - 1);
    if (!table[i].used) {
        table[i].used = 1;
        table[i].address = address;
        table[i].size = size;
        table[i].counter = WEAKLY_NOT_TAKEN;
    }
    return &table[i];
}

static void predict(struct record *r, int taken)
{
    int guessed_taken = r->counter >= WEAKLY_TAKEN && r->target_seen;
    if (guessed_taken != taken)
        r->mispredicted++;
    if (taken) {
        r->target_seen = 1;
        if (r->counter < STRONGLY_TAKEN)
            r->counter++;
    } else if (r->counter > 0) {
        r->counter--;
    }
}

static void on_memory(unsigned int vcpu_index, qemu_plugin_meminfo_t info, uint64_t vaddr, void *userdata)
{
    struct record *r = userdata;
    uint64_t size = (uint64_t)1 << qemu_plugin_mem_size_shift(info);
    (void)vcpu_index;
    if (vaddr & (size - 1))
        r->misaligned++;
}

static void on_exec(unsigned int vcpu_index, void *userdata)
{
    struct record *r = userdata;
    (void)vcpu_index;
    r->executed++;
    if (previous != NULL) {
        int taken = previous->address + previous->size != r->address;
        if (taken)
            previous->left++;
        else
            r->fallen_into++;
        predict(previous, taken);
    }
    previous = r;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    size_t n = qemu_plugin_tb_n_insns(tb), i;
    (void)id;
    for (i = 0; i < n; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        struct record *r = record_of(qemu_plugin_insn_vaddr(insn), (uint32_t)qemu_plugin_insn_size(insn));
        qemu_plugin_register_vcpu_insn_exec_cb(insn, on_exec, QEMU_PLUGIN_CB_NO_REGS, r);
        if (full)
            qemu_plugin_register_vcpu_mem_cb(insn, on_memory, QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW, r);
    }
}

static void write_profile(qemu_plugin_id_t id, void *userdata)
{
    FILE *f = fopen(out_path, "w");
    size_t i;
    (void)id;
    (void)userdata;
    if (f == NULL) {
        perror(out_path);
        return;
    }
    for (i = 0; i < TABLE_SIZE; i++) {
        if (!table[i].used || !table[i].executed)
            continue;
        fprintf(f, "%llx %u %llu %llu %llu", (unsigned long long)table[i].address, table[i].size,
                (unsigned long long)table[i].executed, (unsigned long long)table[i].left,
                (unsigned long long)table[i].fallen_into);
        if (full)
            fprintf(f, " %llu %llu", (unsigned long long)table[i].mispredicted,
                    (unsigned long long)table[i].misaligned);
        fputc('\n', f);
    }
    if (fclose(f) != 0)
        perror(out_path);
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    int i;
    (void)info;
    for (i = 0; i < argc; i++)
        if (strncmp(argv[i], "out=", 4) == 0)
            out_path = argv[i] + 4;
        else if (strcmp(argv[i], "full=on") == 0)
            full = 1;
    if (out_path == NULL) {
        fprintf(stderr, "profile_plugin: no out=FILE given\n");
        return -1;
    }
    table = calloc(TABLE_SIZE, sizeof *table);
    if (table == NULL)
        return -1;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, write_profile, NULL);
    return 0;
}
