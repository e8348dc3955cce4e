// The core's main, for one pass: setup, then the end of the program, which
// ends the emulator's run.
#include "Arduino.h"

SerialPort Serial;

int main()
{
    setup();
    return 0;
}
