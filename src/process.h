#ifndef PROCESS_H
#define PROCESS_H

#include <cstddef>

// The process that holds a secret key: nothing of it may reach a core file,
// swap or another process of the same user.

// Before the first byte is read: no core file, no attaching debugger (where
// the system has the switch), a file size limit shown as an error of the
// write that meets it instead of a signal that ends the run, and the signals
// that would end or stop it caught, so that what must be undone first can
// be.
void process_protect();

// Keeps memory that will hold key material out of swap, where the system
// allows; a refusal is no error.
void process_lock(void *p, std::size_t n);

#endif
