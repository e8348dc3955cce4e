/* As much of an Arduino core as the examples use, for a board without one:
 * Serial writes to standard output (semihosting under QEMU), and main runs
 * setup once. The builder includes it before the sketch. */
#ifndef ARDUINO_STAND_IN_H
#define ARDUINO_STAND_IN_H

#include <stdint.h>
#include <stdio.h>

struct SerialPort {
    void begin(unsigned long) {}
    void write(char c) { putchar(c); }
    void print(const char *s) { fputs(s, stdout); }
    void print(char c) { putchar(c); }
    void print(int n) { printf("%d", n); }
    void println() { putchar('\n'); }
    void println(int n) { printf("%d\n", n); }
    void println(const char *s) { puts(s); }
    void flush() { fflush(stdout); }
};

extern SerialPort Serial;

void setup();
void loop();

#endif
