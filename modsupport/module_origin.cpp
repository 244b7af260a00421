// Every module this project builds carries this mark in a section of its own. A copy of
// ours installed into LinuxCNC's module folder (by `cmake --install` or the package) is
// then told apart from a module of LinuxCNC's own that has the same name: the tests load
// the build's copy in place of the first and refuse the second. A section, not a symbol,
// so the module's dynamic symbols stay exactly its export list.
namespace {

__attribute__((used, section(".vantor_hal_module"))) const char module_origin_mark[] = "vantor_hal";

}  // namespace
