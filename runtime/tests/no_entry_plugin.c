/* A library that loads but exports no DllGetClassObject. */
int NotAPlugin(void) { return 0; }
