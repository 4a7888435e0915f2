// The device-id file under the configuration folder, as this desktop reads its id from it when
// the host has no name of its own. The input is the file's text. An id read is UTF-8, not empty,
// without white space at either end, and the same when written back as the file; it names one
// roster file "roster.{id}.json" whose middle keeps ASCII letters, digits and "-" and has one "_"
// for every other character.
#include "core/fs_write.h"
#include "core/text.h"
#include "features/phone/phone.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

using namespace corvane;
using namespace corvane::phone;
namespace fs = std::filesystem;

CORVANE_FUZZ_TARGET(phone_device_id) {
    static const fs::path config = fuzz::scratch_folder("phone-config");
    const std::string_view text = fuzz::as_text(data, size);
    const fs::path file = config / "corvane" / "device-id";
    {
        // Where the file is looked for follows the configuration folder.
        fuzz::ScopedEnv where("XDG_CONFIG_HOME", config.string());
        FUZZ_CHECK(device_id_file() == file);
    }
    fs::create_directories(file.parent_path());
    FUZZ_CHECK(write_file_atomic(file, text).has_value());

    auto id = stored_device_id(file);
    const std::string lossy = to_utf8_lossy(text);
    FUZZ_CHECK(id.has_value() == !trim_white_space(lossy).empty());
    if (!id) return 0;
    FUZZ_CHECK(is_valid_utf8(*id) && !id->empty() && trim_white_space(*id) == *id);
    FUZZ_CHECK(lossy.find(*id) != std::string::npos);

    // Written as the id is kept, it reads back unchanged.
    FUZZ_CHECK(write_file_atomic(file, *id).has_value());
    FUZZ_CHECK(stored_device_id(file) == id);

    const std::string name = device_file_name(*id);
    FUZZ_CHECK(name.starts_with("roster.") && name.ends_with(".json"));
    const std::string_view middle = std::string_view(name).substr(7, name.size() - 12);
    size_t characters = 0;
    for (size_t i = 0; i < id->size(); ++characters) i += code_point_at(*id, i).second;
    FUZZ_CHECK(middle.size() == characters);
    for (char c : middle)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    FUZZ_CHECK(device_file_name(middle) == name);
    return 0;
}
