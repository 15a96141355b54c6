// usb-notify: not written yet.
int main() { return 0; }
