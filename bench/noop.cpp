// A process that does nothing: what starting and ending any process costs on this machine.
int main() { return 0; }
