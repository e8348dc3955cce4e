/* A program that faults at once (an undefined instruction, which with the
 * usage fault disabled escalates to a hard fault): startup.c's handler must
 * end the QEMU run with a failure and its message, not leave it to the
 * test's timeout. */
int main(void)
{
    __asm__ volatile("udf #0");
    return 0;
}
