// Names in another Unicode form (name_forms.h), by utf8proc's normalisation.
#include "name_forms.h"

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <utf8proc.h>

#include "base/api.h"
#include "review/api.h"

namespace {
// The NFC form of name, or "" when name is not UTF-8.
std::string Composed(const std::string& name) {
    // utf8proc_NFC allocates its result with malloc, so free must release it; it returns null for
    // invalid UTF-8.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str())), &std::free);
    return nfc ? std::string(reinterpret_cast<const char*>(nfc.get())) : std::string();
}
}  // namespace

std::string OtherUnicodeForm(const std::string& path) {
    const std::string name = BaseName(path);
    const std::string composed = Composed(name);
    // Without this return, an empty form would equal that of each folder entry that is not UTF-8,
    // and an unrelated file would be suggested.
    if (composed.empty()) return "";
    DIR* folder = opendir(DirectoryOf(path).c_str());
    if (folder == nullptr) return "";
    std::string found;
    while (const dirent* entry = readdir(folder)) {
        const std::string other = entry->d_name;
        // Composing both sides finds a match in either direction: bytes 65 CC 81 and C3 A9 both
        // compose to C3 A9.
        if (other != name && Composed(other) == composed) {
            found = path.substr(0, path.size() - name.size()) + other;
            break;
        }
    }
    closedir(folder);
    return found;
}

std::string NoSuchFile(const std::string& path) {
    const std::string other = OtherUnicodeForm(path);
    // A folder that cannot be opened also ends here, with the plain message.
    if (other.empty()) return "no such file";
    return "no such file; did you mean " + ShellQuoted(other) + " (the same name in another Unicode form)?";
}
