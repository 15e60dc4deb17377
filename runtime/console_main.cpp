// Console entry of the platform runtime.
int main() { return 0; }
