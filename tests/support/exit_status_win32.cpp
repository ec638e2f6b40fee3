// Probe: a program that does nothing but end with status 7, to see whether this build's programs run here.
int main() { return 7; }
