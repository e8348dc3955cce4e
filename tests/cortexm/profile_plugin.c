/* A QEMU TCG plugin (plugin API version 1, as qemu-system-arm 7.2 loads it)
 * that writes an exact execution profile: for every instruction address,
 * how often it ran, how often control then went anywhere but the next
 * address (a taken branch), and how often it was entered by falling through
 * from the instruction just before it. Load it with
 *   -plugin profile_plugin.so,out=FILE
 * At exit FILE holds one line per instruction that ran:
 *   ADDRESS SIZE EXECUTED LEFT FALLEN_INTO
 * the address in hex, the rest in decimal.
 *
 * Debian ships no qemu-plugin.h, so the few functions used are declared here
 * from QEMU's documented plugin API. One vCPU is assumed (the Cortex-M
 * boards have one), so the counters need no atomics. */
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

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

#define PLUGIN_EXPORT __attribute__((visibility("default")))

PLUGIN_EXPORT int qemu_plugin_version = 1;

/* Open addressing on the address; the programs profiled here have a few
 * thousand distinct instructions. */
enum { TABLE_SIZE = 1 << 18 };

struct record {
    uint64_t address, executed, left, fallen_into;
    uint32_t size, used;
};

static struct record *table;
static struct record *previous;
static char *out_path;

static struct record *record_of(uint64_t address, uint32_t size)
{
    size_t i = (size_t)(address >> 1) & (TABLE_SIZE - 1);
    while (table[i].used && table[i].address != address)
        i = (i + 1) & (TABLE_SIZE - 1);
    if (!table[i].used) {
        table[i].used = 1;
        table[i].address = address;
        table[i].size = size;
    }
    return &table[i];
}

static void on_exec(unsigned int vcpu_index, void *userdata)
{
    struct record *r = userdata;
    (void)vcpu_index;
    r->executed++;
    if (previous != NULL) {
        if (previous->address + previous->size == r->address)
            r->fallen_into++;
        else
            previous->left++;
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
    for (i = 0; i < TABLE_SIZE; i++)
        if (table[i].used && table[i].executed)
            fprintf(f, "%llx %u %llu %llu %llu\n", (unsigned long long)table[i].address, table[i].size,
                    (unsigned long long)table[i].executed, (unsigned long long)table[i].left,
                    (unsigned long long)table[i].fallen_into);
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
