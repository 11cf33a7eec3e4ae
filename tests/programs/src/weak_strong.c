// Strong definitions that win over the weak ones of the main file.
const char *overridden(void) { return "strong"; }
int weak_data = 2;
