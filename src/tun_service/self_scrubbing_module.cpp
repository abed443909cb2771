// A library that hides how it came into a process, as an injected one would: loaded through LD_PRELOAD,
// GTK_MODULES or GTK3_MODULES, it overwrites that entry of the environment in place (the memory
// /proc/<pid>/environ shows), and it stays loaded as a toolkit module does. The TUN chain's tests load it
// into the application: the helper must judge what was mapped, not what the environment says.
#include <cstring>
#include <initializer_list>

extern char** environ;

namespace {

__attribute__((constructor)) void scrub_own_traces() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        for (const char* name : {"LD_PRELOAD=", "GTK_MODULES=", "GTK3_MODULES="})
            if (std::strncmp(*entry, name, std::strlen(name)) == 0)
                std::memset(*entry, 'X', std::strlen(*entry));
}

}  // namespace

// The toolkit keeps a module loaded only when it has this entry point.
extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}
