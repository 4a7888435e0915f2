#include "platform/audio/audio.h"

#include <pulse/pulseaudio.h>

#include <mutex>

namespace corvane::audio {

std::string transport_for(const std::optional<std::string>& bus, const std::optional<std::string>& form_factor) {
    if (bus == "usb") return "USB";
    if (bus == "bluetooth") return "Bluetooth";
    // Any other bus ("pci", "platform", "isa", …) is a device wired into the machine.
    if (bus && !bus->empty()) return "Built-in";
    if (form_factor == "internal") return "Built-in";
    // Without a bus the source stands for no hardware: a null sink's monitor, a remap, a pipe.
    return "Virtual";
}

namespace {

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

std::optional<std::string> property(const pa_proplist* list, const char* key) {
    const char* value = pa_proplist_gets(list, key);
    if (!value) return std::nullopt;
    return std::string(value);
}

class PulseClient;

class PulseStream final : public RecordStream {
public:
    PulseStream(std::shared_ptr<PulseClient> owner, pa_stream* stream, BlockHandler handler, uint32_t rate,
                uint8_t channels)
        : owner_(std::move(owner)), stream_(stream), handler_(std::move(handler)), rate_(rate),
          channels_(channels) {}
    ~PulseStream() override;

    Result<void> set_corked(bool corked) override;
    uint32_t rate() const override { return rate_; }
    uint8_t channels() const override { return channels_; }
    uint32_t index() const override;
    std::string source_name() const override;

    static void on_read(pa_stream* stream, size_t, void* self);

private:
    std::shared_ptr<PulseClient> owner_;
    pa_stream* stream_;
    BlockHandler handler_;
    uint32_t rate_;
    uint8_t channels_;
};

class PulseClient final : public Client, public std::enable_shared_from_this<PulseClient> {
public:
    ~PulseClient() override {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    static Result<std::shared_ptr<PulseClient>> connect() {
        auto client = std::shared_ptr<PulseClient>(new PulseClient());
        client->loop_ = pa_threaded_mainloop_new();
        if (!client->loop_) return fail("cannot create the sound client's loop");
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "corvane");
        client->context_ =
            pa_context_new_with_proplist(pa_threaded_mainloop_get_api(client->loop_), "Corvane", props);
        pa_proplist_free(props);
        if (!client->context_) return fail("cannot create the sound client");
        pa_context_set_state_callback(client->context_, &PulseClient::on_state, client->loop_);
        // Never start a server of our own: with none running, the caller says so.
        if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail("{}", pa_strerror(pa_context_errno(client->context_)));
        if (pa_threaded_mainloop_start(client->loop_) < 0) return fail("cannot start the sound client's loop");
        LoopLock lock(client->loop_);
        for (;;) {
            pa_context_state_t state = pa_context_get_state(client->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return fail("{}", pa_strerror(pa_context_errno(client->context_)));
            pa_threaded_mainloop_wait(client->loop_);
        }
        return client;
    }

    bool connected() const override {
        LoopLock lock(loop_);
        return pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    Result<std::optional<SourceInfo>> default_source() override {
        LoopLock lock(loop_);
        auto name = TRY(default_source_name_locked());
        if (name.empty()) return std::optional<SourceInfo>();
        return source_locked(name);
    }

    Result<std::unique_ptr<RecordStream>> record(const std::string& source, BlockHandler on_block) override {
        LoopLock lock(loop_);
        std::string name = source;
        if (name.empty()) name = TRY(default_source_name_locked());
        if (name.empty()) return fail("no default source");
        auto info = TRY(source_locked(name));
        if (!info) return fail("{}", pa_strerror(PA_ERR_NOENTITY));

        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, info->rate, info->channels};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_stream* stream = pa_stream_new(context_, "Voice memo", &spec, &map);
        if (!stream) return fail("{}", pa_strerror(pa_context_errno(context_)));
        auto result = std::make_unique<PulseStream>(shared_from_this(), stream, std::move(on_block), spec.rate,
                                                    spec.channels);
        pa_stream_set_state_callback(stream, &PulseClient::on_stream_state, loop_);
        pa_stream_set_read_callback(stream, &PulseStream::on_read, result.get());
        // Blocks of about 20 ms: the level meter follows speech, and the encoder is never starved.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        if (pa_stream_connect_record(stream, info->name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            return fail("{}", pa_strerror(pa_context_errno(context_)));
        }
        for (;;) {
            pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                return fail("{}", pa_strerror(pa_context_errno(context_)));
            }
            pa_threaded_mainloop_wait(loop_);
        }
        return std::unique_ptr<RecordStream>(std::move(result));
    }

    Result<std::unique_ptr<RecordStream>> record_format(const std::string& source, uint32_t rate, uint8_t channels,
                                                        bool start_corked, BlockHandler on_block) override;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Waits (the loop lock held) until `op` has finished; false when the connection broke.
    bool wait_locked(pa_operation* op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    static void signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

private:
    PulseClient() = default;

    static void on_state(pa_context*, void* loop) { signal(static_cast<pa_threaded_mainloop*>(loop)); }
    static void on_stream_state(pa_stream*, void* loop) { signal(static_cast<pa_threaded_mainloop*>(loop)); }

    struct Pending {
        PulseClient* client;
        std::string name;
        std::optional<SourceInfo> info;
    };

    Result<std::string> default_source_name_locked() {
        Pending pending{this, {}, {}};
        auto* op = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* server, void* data) {
                auto* p = static_cast<Pending*>(data);
                if (server && server->default_source_name) p->name = server->default_source_name;
                signal(p->client->loop_);
            },
            &pending);
        if (!wait_locked(op)) return fail("{}", pa_strerror(pa_context_errno(context_)));
        return pending.name;
    }

    // Nothing when the server knows no source of that name.
    Result<std::optional<SourceInfo>> source_locked(const std::string& name) {
        Pending pending{this, name, {}};
        auto* op = pa_context_get_source_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_source_info* source, int eol, void* data) {
                auto* p = static_cast<Pending*>(data);
                if (eol == 0 && source) {
                    SourceInfo info;
                    info.name = source->name ? source->name : "";
                    info.description = source->description ? source->description : info.name;
                    info.bus = property(source->proplist, PA_PROP_DEVICE_BUS);
                    info.form_factor = property(source->proplist, PA_PROP_DEVICE_FORM_FACTOR);
                    info.rate = source->sample_spec.rate;
                    info.channels = source->sample_spec.channels;
                    p->info = std::move(info);
                }
                signal(p->client->loop_);
            },
            &pending);
        if (!op) return fail("{}", pa_strerror(pa_context_errno(context_)));
        // An unknown name ends the operation with an error of its own kind, not a broken link.
        wait_locked(op);
        if (pa_context_get_state(context_) != PA_CONTEXT_READY)
            return fail("{}", pa_strerror(pa_context_errno(context_)));
        return pending.info;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

PulseStream::~PulseStream() {
    LoopLock lock(owner_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

Result<void> PulseStream::set_corked(bool corked) {
    LoopLock lock(owner_->loop());
    auto* op = pa_stream_cork(
        stream_, corked ? 1 : 0, [](pa_stream*, int, void* loop) { PulseClient::signal(static_cast<pa_threaded_mainloop*>(loop)); },
        owner_->loop());
    if (!owner_->wait_locked(op)) return fail("{}", pa_strerror(pa_context_errno(owner_->context())));
    return ok();
}

void PulseStream::on_read(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    for (;;) {
        const void* bytes = nullptr;
        size_t length = 0;
        if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
        // A hole (no data but a length) carries nothing to record.
        if (bytes && self->handler_) {
            Block block{static_cast<const float*>(bytes), length / (sizeof(float) * self->channels_), self->channels_};
            if (block.frames > 0) self->handler_(block);
        }
        pa_stream_drop(stream);
    }
}

// ---- fixed-format streams ----

Result<std::unique_ptr<RecordStream>> PulseClient::record_format(const std::string& source, uint32_t rate,
                                                                 uint8_t channels, bool start_corked,
                                                                 BlockHandler on_block) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    if (!pa_sample_spec_valid(&spec)) return fail("{}", pa_strerror(PA_ERR_INVALID));
    LoopLock lock(loop_);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* stream = pa_stream_new(context_, "System audio", &spec, &map);
    if (!stream) return fail("{}", pa_strerror(pa_context_errno(context_)));
    auto result =
        std::make_unique<PulseStream>(shared_from_this(), stream, std::move(on_block), spec.rate, spec.channels);
    pa_stream_set_state_callback(stream, &PulseClient::on_stream_state, loop_);
    pa_stream_set_read_callback(stream, &PulseStream::on_read, result.get());
    // Blocks of about 40 ms: nobody watches these samples live, so fewer wake-ups suit better.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(40'000, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // The server resolves names such as "@DEFAULT_MONITOR@" itself; FIX_* stay unset, so it
    // converts whatever the source has into the format asked for.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (start_corked ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        return fail("{}", pa_strerror(pa_context_errno(context_)));
    }
    for (;;) {
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            return fail("{}", pa_strerror(pa_context_errno(context_)));
        }
        pa_threaded_mainloop_wait(loop_);
    }
    return std::unique_ptr<RecordStream>(std::move(result));
}

uint32_t PulseStream::index() const {
    LoopLock lock(owner_->loop());
    uint32_t index = pa_stream_get_index(stream_);
    return index == PA_INVALID_INDEX ? 0 : index;
}

std::string PulseStream::source_name() const {
    LoopLock lock(owner_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return {};
    const char* name = pa_stream_get_device_name(stream_);
    return name ? name : "";
}

}  // namespace

Result<std::shared_ptr<Client>> client() {
    static std::mutex mutex;
    static std::shared_ptr<PulseClient> shared;
    std::lock_guard lock(mutex);
    if (shared && shared->connected()) return std::shared_ptr<Client>(shared);
    shared.reset();
    auto fresh = TRY(PulseClient::connect());
    shared = fresh;
    return std::shared_ptr<Client>(fresh);
}

}  // namespace corvane::audio
