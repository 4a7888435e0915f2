#pragma once
// The sound server as the app sees it: one libpulse client for the whole process (it works
// against PulseAudio and PipeWire's pulse server alike). A threaded main loop of its own
// delivers the server's answers and the captured audio; every call here blocks its caller until
// the server has answered, so none may run on that loop's thread (no callback calls back in).
//
// Offered: the sources with the properties that say what they are, the default source and
// setting it, the streams recording from a source, and a record stream on a source that can be
// paused (corked). One client for every feature, not one per feature.
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::audio {

// Where a source stands: recording for someone (running), open but unused (idle), or closed
// down by the server until someone records (suspended); unknown for the states between.
enum class SourceState { running, idle, suspended, unknown };

// What the server tells of one source.
struct SourceInfo {
    uint32_t index = 0;       // the server's number for it while it exists
    std::string name;         // the server's name for it ("alsa_input.pci-0000_00_1f.3.analog-stereo")
    std::string description;  // the name a person reads ("Built-in Audio Analog Stereo")
    std::optional<std::string> bus;          // the "device.bus" property: "pci", "usb", "bluetooth", …
    std::optional<std::string> form_factor;  // the "device.form_factor" property: "internal", "headset", …
    uint32_t rate = 0;                       // its native sample rate
    uint8_t channels = 0;
    bool is_monitor = false;  // it is a sink's monitor (what is played), not an input
    SourceState state = SourceState::unknown;
};

// The sources and which of them is the default (empty when the server names none).
struct SourceList {
    std::vector<SourceInfo> sources;
    std::string default_name;
};

// A stream recording from a source, with the properties that say whose it is: those of its
// client where the client sets them, else the stream's own.
struct SourceOutput {
    uint32_t index = 0;
    uint32_t source = 0;                 // the index of the source it records
    std::optional<uint32_t> client;      // none for streams of the server's own modules
    std::optional<std::string> process_binary;    // "application.process.binary"
    std::optional<std::string> application_name;  // "application.name"
};

// The error number the calls below report when no server answers at all (libpulse's
// "Connection refused").
inline constexpr int kNoServerError = 6;

// How a source reaches the machine, in the words the interface shows: "Built-in", "USB",
// "Bluetooth", or "Virtual" for sources that stand for no device (null sinks' monitors, remaps,
// pipes).
std::string transport_for(const std::optional<std::string>& bus, const std::optional<std::string>& form_factor);

// The same as a four-character code packed into 32 bits, the first character highest, as other
// systems' audio interfaces report a device's transport: 'bltn', 'usb ', 'blue', 'virt'; 0 for a
// name transport_for never gives.
uint32_t transport_code(std::string_view transport);

// Interleaved 32-bit float samples as the server delivered them: `frames` frames of `channels`
// samples each. Only valid during the call.
struct Block {
    const float* samples = nullptr;
    size_t frames = 0;
    uint8_t channels = 0;
};

// A capture running on one source. Blocks arrive on the client's loop thread, in order; the
// callback must not block for long and must not call into the client. Dropping the stream
// disconnects it, and no block arrives after the destructor returns.
class RecordStream {
public:
    virtual ~RecordStream() = default;
    // A corked stream receives nothing; uncorking goes on where it stopped.
    virtual Result<void> set_corked(bool corked) = 0;
    virtual uint32_t rate() const = 0;
    virtual uint8_t channels() const = 0;
};

using BlockHandler = std::function<void(const Block&)>;

class Client {
public:
    virtual ~Client() = default;
    // Nothing when the server has no default source (or the one it names is gone).
    virtual Result<std::optional<SourceInfo>> default_source() = 0;
    // Records `source` (empty: the default source) in float samples at the source's own rate and
    // channel count. Fails with the server's text when it refuses the stream.
    virtual Result<std::unique_ptr<RecordStream>> record(const std::string& source, BlockHandler on_block) = 0;
    // False once the connection was lost (the server went away).
    virtual bool connected() const = 0;

    // Every source the server has, monitors included, and the default source's name, in one
    // round trip.
    virtual Result<SourceList> sources() = 0;
    // The default source's name; empty when the server names none.
    virtual Result<std::string> default_source_name() = 0;
    // Makes the source numbered `index` the default: 0, or libpulse's error number (PA_ERR_…)
    // when the server refuses. An index no source has changes nothing and reports
    // PA_ERR_NOENTITY.
    virtual int set_default_source(uint32_t index) = 0;
    // The streams recording from the source numbered `source`, in the server's order.
    virtual Result<std::vector<SourceOutput>> source_outputs(uint32_t source) = 0;
};

// The process's client, connected on first use and again after the connection was lost. Fails
// with libpulse's text (for example "Connection refused") when no server answers; a server is
// never started for us.
Result<std::shared_ptr<Client>> client();

}  // namespace corvane::audio
