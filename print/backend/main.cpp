// cups-tov: not written yet.
int main() { return 0; }
