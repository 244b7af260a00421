// libFuzzer target: the host's ELF reader on hostile module files. Each input patches a
// built module's file (bytes set in its header, section header table, name table,
// dynamic symbols, their strings, dynamic section or export list, or the file cut
// short) and asks the reader what the loader asks: the export list, the dynamic
// symbols, the needed libraries. Besides staying within the file (ASan and UBSan watch
// the reader), whatever it returns must be what elfutils' libelf, a second and
// independent reader, finds in the same file. The reader may refuse more files than
// libelf does (other ELF classes, extended section numbering), never read other bytes.
#include <fcntl.h>
#include <gelf.h>
#include <halhost/elf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Region {
    std::size_t offset;
    std::size_t size;
};

[[noreturn]] void violated(const std::string &what) {
    std::fprintf(stderr, "ELF reader property violated: %s\n", what.c_str());
    std::abort();
}

// libelf's last error, to say why it did not read what the reader read.
std::string libelf_says() {
    const char *text = elf_errmsg(-1);
    return std::string(" (libelf: ") + (text != nullptr ? text : "no error") + ")";
}

// libelf's view of one file, opened on its own descriptor.
class LibElf {
public:
    // The file at path, whose bytes are these.
    LibElf(const std::string &path, const std::vector<std::uint8_t> &bytes)
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)), bytes_(bytes) {
        if (fd_ >= 0) {
            elf_ = elf_begin(fd_, ELF_C_READ_MMAP, nullptr);
        }
        usable_ = elf_ != nullptr && elf_kind(elf_) == ELF_K_ELF;
        if (!usable_ || elf_getshdrstrndx(elf_, &names_) != 0) {
            names_ = SHN_UNDEF;  // no section has a name then
        }
    }
    ~LibElf() {
        if (elf_ != nullptr) {
            elf_end(elf_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    LibElf(const LibElf &) = delete;
    LibElf &operator=(const LibElf &) = delete;

    bool usable() const { return usable_; }

    // The string at offset in the string table of section index: libelf's, where it
    // reads one there (a string table, the string NUL-terminated within it); else the
    // bytes from offset to a NUL or the table's end, none past the end, where libelf's
    // section header puts the table in the file.
    std::optional<std::string> string(std::size_t index, std::size_t offset) const {
        if (const char *text = elf_strptr(elf_, index, offset)) {
            return std::string(text);
        }
        GElf_Shdr header;
        Elf_Scn *scn = elf_getscn(elf_, index);
        if (scn == nullptr || gelf_getshdr(scn, &header) == nullptr ||
            header.sh_offset > bytes_.size() || header.sh_size > bytes_.size() - header.sh_offset) {
            return std::nullopt;
        }
        if (offset >= header.sh_size) {
            return std::string();
        }
        const auto *begin = bytes_.data() + header.sh_offset + offset;
        const auto *end = bytes_.data() + header.sh_offset + header.sh_size;
        return std::string(begin, std::find(begin, end, 0));
    }
    std::optional<std::string> section_name(std::size_t index) const {
        GElf_Shdr header;
        Elf_Scn *scn = elf_getscn(elf_, index);
        if (names_ == SHN_UNDEF || scn == nullptr || gelf_getshdr(scn, &header) == nullptr) {
            return std::nullopt;
        }
        return string(names_, header.sh_name);
    }
    // The first section of that name, or of that type.
    Elf_Scn *find(const std::string &name) const {
        for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
            if (section_name(elf_ndxscn(scn)) == name) {
                return scn;
            }
        }
        return nullptr;
    }
    Elf_Scn *find(GElf_Word type, GElf_Shdr *header) const {
        for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
            if (gelf_getshdr(scn, header) != nullptr && header->sh_type == type) {
                return scn;
            }
        }
        return nullptr;
    }
    std::size_t count() const {
        std::size_t n = 0;
        return elf_getshdrnum(elf_, &n) == 0 ? n : 0;
    }
    Elf *elf() const { return elf_; }
    std::size_t names() const { return names_; }

private:
    int fd_;
    const std::vector<std::uint8_t> &bytes_;
    Elf *elf_ = nullptr;
    std::size_t names_ = SHN_UNDEF;
    bool usable_ = false;
};

// The module the inputs patch, and the regions of it worth patching, found by libelf.
struct Seed {
    std::vector<std::uint8_t> bytes;
    std::vector<Region> regions;
};

const Seed &seed() {
    static const Seed loaded = [] {
        Seed s;
        const std::string path = std::string(VANTOR_MODULE_DIR) + "/plant_lube.so";
        std::ifstream in(path, std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(in), {});
        const LibElf file(path, s.bytes);
        if (s.bytes.empty() || !file.usable()) {
            violated("cannot read the seed module " + path);
        }
        GElf_Ehdr header;
        gelf_getehdr(file.elf(), &header);
        s.regions.push_back(Region{0, sizeof(Elf64_Ehdr)});
        s.regions.push_back(
            Region{header.e_shoff, std::size_t{header.e_shnum} * header.e_shentsize});
        for (Elf_Scn *scn = elf_nextscn(file.elf(), nullptr); scn;
             scn = elf_nextscn(file.elf(), scn)) {
            GElf_Shdr section;
            gelf_getshdr(scn, &section);
            const auto name = file.section_name(elf_ndxscn(scn));
            if (elf_ndxscn(scn) == file.names() || section.sh_type == SHT_DYNSYM ||
                section.sh_type == SHT_DYNAMIC || name == ".dynstr" || name == ".rtapi_export") {
                s.regions.push_back(Region{section.sh_offset, section.sh_size});
            }
        }
        return s;
    }();
    return loaded;
}

// The input as patches, four bytes each: a region (one past the last: cut the file), an
// offset in it (16 bits, scaled to the region), and the byte to write there.
std::vector<std::uint8_t> patched(const std::uint8_t *data, std::size_t size) {
    const Seed &s = seed();
    std::vector<std::uint8_t> bytes = s.bytes;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::size_t region = data[i] % (s.regions.size() + 1);
        const std::size_t fraction = data[i + 1] | (std::size_t{data[i + 2]} << 8);
        if (region == s.regions.size()) {
            bytes.resize(std::min(bytes.size(), fraction * s.bytes.size() >> 16));
            continue;
        }
        const Region &r = s.regions[region];
        const std::size_t at = r.offset + (r.size > 0 ? fraction % r.size : 0);
        if (at < bytes.size()) {
            bytes[at] = data[i + 3];
        }
    }
    return bytes;
}

// The scratch file each input is written to, removed at exit (and so never destroyed
// before that).
const std::string &file_path() {
    static const std::string &path = *new std::string([] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/elf-fuzz.XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            violated("cannot make a scratch file");
        }
        close(fd);
        std::atexit([] { unlink(file_path().c_str()); });
        return pattern;
    }());
    return path;
}

// Whether libelf reads the names of all sections before index (and so would find an
// earlier one of the same name, if there were one).
bool names_readable_before(const LibElf &other, std::size_t index) {
    for (std::size_t i = 1; i < index; ++i) {
        if (!other.section_name(i)) {
            return false;
        }
    }
    return true;
}

void check_section(const std::string &path, const std::vector<std::uint8_t> &bytes,
                   const LibElf &other, const std::string &name) {
    const auto ours = halhost::elf::section(path, name);
    if (!ours || !other.usable()) {
        return;
    }
    Elf_Scn *scn = other.find(name);
    if (scn == nullptr) {
        if (names_readable_before(other, other.count())) {
            violated("section " + name + ": read, where libelf has none of that name");
        }
        return;
    }
    if (!names_readable_before(other, elf_ndxscn(scn))) {
        return;
    }
    // The bytes libelf gives, or where it refuses them for their type (a size that is no
    // whole number of the type's entries), the bytes its section header points to.
    std::vector<std::uint8_t> theirs;
    if (Elf_Data *data = elf_rawdata(scn, nullptr)) {
        const auto *begin = static_cast<const std::uint8_t *>(data->d_buf);
        theirs.assign(begin, begin + data->d_size);
    } else {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == nullptr || header.sh_offset > bytes.size() ||
            header.sh_size > bytes.size() - header.sh_offset) {
            violated("section " + name + ": read, where libelf finds its contents out of the file" +
                     libelf_says());
        }
        theirs.assign(
            bytes.begin() + static_cast<std::ptrdiff_t>(header.sh_offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(header.sh_offset + header.sh_size));
    }
    if (theirs != *ours) {
        violated("section " + name + ": other bytes than libelf's");
    }
}

void check_symbols(const std::string &path, const LibElf &other) {
    const auto ours = halhost::elf::dynamic_symbols(path);
    if (!ours) {
        return;
    }
    GElf_Shdr header;
    Elf_Scn *scn = other.usable() ? other.find(SHT_DYNSYM, &header) : nullptr;
    Elf_Data *data = scn != nullptr ? elf_getdata(scn, nullptr) : nullptr;
    if (data == nullptr) {
        violated("dynamic symbols: read, where libelf finds no table" + libelf_says());
    }
    const std::size_t entries = header.sh_size / sizeof(Elf64_Sym);
    if (ours->size() != (entries > 0 ? entries - 1 : 0)) {
        violated("dynamic symbols: " + std::to_string(ours->size()) + " where libelf has " +
                 std::to_string(entries) + " entries, the null symbol included");
    }
    for (std::size_t i = 0; i < ours->size(); ++i) {
        GElf_Sym sym;
        if (gelf_getsym(data, static_cast<int>(i + 1), &sym) == nullptr) {
            violated("dynamic symbol " + std::to_string(i + 1) + ": libelf cannot read it");
        }
        const auto &mine = (*ours)[i];
        const auto name = other.string(header.sh_link, sym.st_name);
        if (name && mine.name != *name) {
            violated("dynamic symbol " + std::to_string(i + 1) + ": named '" + mine.name +
                     "', libelf says '" + *name + "'");
        }
        if (mine.defined != (sym.st_shndx != SHN_UNDEF) || mine.size != sym.st_size) {
            violated("dynamic symbol " + std::to_string(i + 1) + ": other value than libelf's");
        }
        const auto section = mine.defined ? other.section_name(sym.st_shndx) : std::nullopt;
        if (section && *section != mine.section) {
            violated("dynamic symbol " + std::to_string(i + 1) + ": in section '" + mine.section +
                     "', not libelf's");
        }
    }
}

void check_needed(const std::string &path, const LibElf &other) {
    const auto ours = halhost::elf::needed_libraries(path);
    if (!ours) {
        return;
    }
    GElf_Shdr header;
    Elf_Scn *scn = other.usable() ? other.find(SHT_DYNAMIC, &header) : nullptr;
    Elf_Data *data = scn != nullptr ? elf_getdata(scn, nullptr) : nullptr;
    if (data == nullptr) {
        violated("needed libraries: read, where libelf finds no dynamic section" + libelf_says());
    }
    std::vector<std::optional<std::string>> theirs;
    GElf_Dyn entry;
    for (int i = 0; gelf_getdyn(data, i, &entry) != nullptr && entry.d_tag != DT_NULL; ++i) {
        if (entry.d_tag == DT_NEEDED) {
            theirs.push_back(other.string(header.sh_link, entry.d_un.d_val));
        }
    }
    if (theirs.size() != ours->size()) {
        violated("needed libraries: " + std::to_string(ours->size()) + " where libelf finds " +
                 std::to_string(theirs.size()));
    }
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (theirs[i] && *theirs[i] != (*ours)[i]) {
            violated("needed library " + std::to_string(i) + ": '" + (*ours)[i] +
                     "', libelf says '" + *theirs[i] + "'");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool version_set = elf_version(EV_CURRENT) != EV_NONE;
    if (!version_set) {
        violated("libelf refuses its own version");
    }
    const std::vector<std::uint8_t> bytes = patched(data, size);
    const std::string &path = file_path();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // To look at a reproducer's file: ELF_READER_FUZZER_KEEP=FILE elf_reader_fuzzer INPUT
    if (const char *keep = std::getenv("ELF_READER_FUZZER_KEEP")) {
        std::ofstream(keep, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    const LibElf other(path, bytes);
    check_section(path, bytes, other, ".rtapi_export");
    check_symbols(path, other);
    check_needed(path, other);
    return 0;
}
