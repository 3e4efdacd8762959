/*
 * Starts the program by running the agent on the GTK platform shell.
 */
#include "lib.h"
#include "platform/gtk_shell.h"

int main() { corvane::run(corvane::platform::gtk_app()); }
