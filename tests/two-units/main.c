/* TwoUnits.ino as a C program for the ATmega328P: the tables defined here
 * through the README's snippet, used from mac.c. Prints the MAC on UART0. */
#include "include_keydata.h"

#include <avr/interrupt.h>
#include <avr/sleep.h>

#include "mac.h"
#include "uart.h"

static const char MESSAGE[] = "two translation units";

int main(void)
{
    uint8_t mac[32];
    uart_init();
    mac_of(MESSAGE, sizeof MESSAGE - 1, mac);
    print_hex("mac ", mac, sizeof mac);
    cli();
    sleep_cpu();
    return 0;
}
