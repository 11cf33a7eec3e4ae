// The second file of the thread-local test.
__thread int other_counter = 10;
__thread char other_name[16] = "tls-data";

int other_bump(void) { return ++other_counter; }
