// Passes the arguments to corvane_run and exits with its result.
extern "C" int corvane_run(int argc, char **argv);

int main(int argc, char **argv) { return corvane_run(argc, argv); }
