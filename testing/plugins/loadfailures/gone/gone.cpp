// A library that a test plugin links against and the loader then cannot
// find: it is built in a folder of its own, and the plugin has no run path.
extern "C" __attribute__((visibility("default"))) int kelvoGoneValue()
{
    return 42;
}
