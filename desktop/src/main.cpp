// Entry of qvz-desktop.
int main() { return 0; }
