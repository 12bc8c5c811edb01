/*
 * The program's entry hands all of its work to desktop_main.
 */
#include "main/desktop_main.h"

int main() { tavrel::desktop_main(); }
