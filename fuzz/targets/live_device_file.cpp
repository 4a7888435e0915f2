// A device file of the paired-device store as the bearer check and the settings list read it.
// The input is the file's text, written where the store keeps it; what is read must be what the
// record parser gives, and must store and read back unchanged.
#include "core/fs_write.h"
#include "core/json_record.h"
#include "core/json_strict.h"
#include "features/live/devices.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <sys/stat.h>

using namespace corvane;
using namespace corvane::live;

namespace {

bool same(const PairedDevice& a, const PairedDevice& b) {
    return a.token == b.token && a.device_id == b.device_id && a.name == b.name && a.platform == b.platform &&
           a.created_at == b.created_at && a.role == b.role && a.node_tokens == b.node_tokens;
}

}  // namespace

CORVANE_FUZZ_TARGET(live_device_file) {
    static const auto store = fuzz::scratch_folder("live-store");
    static const auto copy = fuzz::scratch_folder("live-copy");
    const std::string_view text = fuzz::as_text(data, size);
    // Through a sibling and a rename, as every writer of the store does, so the file's identity
    // changes with every input.
    if (!write_file_atomic(store / "dev1.json", text, 0600)) return 0;

    auto devices = read_devices(store);
    auto record = parse_record<PairedDevice>(text);
    const bool device = record && !record->token.empty();
    FUZZ_CHECK(devices.size() == (device ? 1u : 0u));
    auto credentials = device_credentials(store);
    FUZZ_CHECK(credentials->size() == devices.size());
    if (!device) return 0;
    FUZZ_CHECK(same(devices.front(), *record));
    FUZZ_CHECK(credentials->front().token == record->token && credentials->front().device_id == record->device_id &&
               credentials->front().role == record->role);

    // Stored again: private, pretty, in field order, no final line feed, and read back the same.
    const bool stored = save_device(copy, *record);
    if (!valid_device_id(record->device_id)) FUZZ_CHECK(!stored);
    // (A valid id too long for a file name fails like any other write.)
    else if (record->device_id.size() <= 64) FUZZ_CHECK(stored);
    if (!stored) return 0;
    const auto path = copy / (record->device_id + ".json");
    auto bytes = read_file_bytes(path);
    FUZZ_CHECK(bytes && *bytes == dump_record(*record, 2) && !bytes->ends_with("\n"));
    struct stat st {};
    FUZZ_CHECK(::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
    auto again = read_devices(copy);
    FUZZ_CHECK(again.size() == 1 && same(again.front(), *record));
    FUZZ_CHECK(revoke_device(copy, record->device_id) && read_devices(copy).empty());
    return 0;
}
