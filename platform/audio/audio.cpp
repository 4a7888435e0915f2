/*
 * Turns libpulse's asynchronous calls into blocking ones and delivers captured audio. A query
 * takes the loop lock, starts an operation with a result struct on its own stack as user data, and
 * sleeps in wait_locked until the callback on the loop thread has filled the struct and signalled.
 * Opening a capture sleeps on the stream's state instead; from then on PulseStream::on_read passes
 * blocks to the handler on the loop thread. A stream holds a reference to its client, so the loop
 * outlives the streams opened on it. client() keeps the shared connection and replaces it once it
 * is no longer ready.
 */
#include "platform/audio/audio.h"

#include <pulse/pulseaudio.h>

#include <map>
#include <mutex>

namespace corvane::audio {

// The bus is decided first and the form factor counts only without one: bus "usb" with form factor
// "internal" gives "USB". A missing optional compares unequal to any text, so no separate check is
// needed before the comparisons.
std::string transport_for(const std::optional<std::string>& bus, const std::optional<std::string>& form_factor) {
    if (bus == "usb") return "USB";
    if (bus == "bluetooth") return "Bluetooth";
    // Any other bus ("pci", "platform", "isa", …) is a device wired into the machine.
    if (bus && !bus->empty()) return "Built-in";
    // Reached with no bus or an empty one; an empty bus string counts as none.
    if (form_factor == "internal") return "Built-in";
    // Without a bus the source stands for no hardware: a null sink's monitor, a remap, a pipe.
    return "Virtual";
}

uint32_t transport_code(std::string_view transport) {
    // Takes exactly four characters plus the terminating zero, so a code of another length does
    // not compile. The cast to uint8_t comes before the widening so that a negative char could not
    // spread its sign into the higher bytes. "usb " becomes 0x75736220, its trailing space being
    // the lowest byte.
    auto code = [](const char (&c)[5]) {
        return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
               uint32_t(uint8_t(c[3]));
    };
    if (transport == "Built-in") return code("bltn");
    if (transport == "USB") return code("usb ");
    if (transport == "Bluetooth") return code("blue");
    if (transport == "Virtual") return code("virt");
    return 0;
}

// The header writes this number out without including libpulse; the build stops here if the two
// ever differ.
static_assert(kNoServerError == PA_ERR_CONNECTIONREFUSED);

namespace {

// Holds the loop lock for a scope, which keeps callbacks from running meanwhile, except while
// pa_threaded_mainloop_wait gives the lock up. The lock is recursive, so a thread that holds it
// may take it again.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// Copies the value out, because the property list belongs to libpulse and is only good during the
// callback that received it. Nothing when the key is absent, which differs from a key set to empty
// text.
std::optional<std::string> property(const pa_proplist* list, const char* key) {
    const char* value = pa_proplist_gets(list, key);
    if (!value) return std::nullopt;
    return std::string(value);
}

SourceState state_of(pa_source_state_t state) {
    switch (state) {
        case PA_SOURCE_RUNNING: return SourceState::running;
        case PA_SOURCE_IDLE: return SourceState::idle;
        case PA_SOURCE_SUSPENDED: return SourceState::suspended;
        default: return SourceState::unknown;
    }
}

// Copies what is needed out of libpulse's struct, whose pointers end with the callback, so the
// result can cross to the waiting thread.
SourceInfo source_from(const pa_source_info& source) {
    SourceInfo info;
    info.index = source.index;
    info.name = source.name ? source.name : "";
    // Relies on the name being set just above: a source without a description shows its name.
    info.description = source.description ? source.description : info.name;
    info.bus = property(source.proplist, PA_PROP_DEVICE_BUS);
    info.form_factor = property(source.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    info.rate = source.sample_spec.rate;
    info.channels = source.sample_spec.channels;
    info.is_monitor = source.monitor_of_sink != PA_INVALID_INDEX;
    info.state = state_of(source.state);
    return info;
}

class PulseClient;

// One record stream and the handler its blocks go to. libpulse holds a raw pointer to this object
// as the read callback's user data, so it must stay at one address until the destructor has
// cleared that callback.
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
    // Keeps the loop and context alive as long as the stream. If this is the last reference, the
    // client is destroyed along with this member, after the destructor body has released the loop
    // lock.
    std::shared_ptr<PulseClient> owner_;
    pa_stream* stream_;
    BlockHandler handler_;
    uint32_t rate_;
    uint8_t channels_;
};

// Owns the loop thread and the context. Methods ending in _locked expect the caller to hold the
// loop lock; the public ones take it themselves. Instances must live in a shared_ptr, since
// opening a stream calls shared_from_this.
class PulseClient final : public Client, public std::enable_shared_from_this<PulseClient> {
public:
    ~PulseClient() override {
        // The thread is stopped first, so no callback can run during the rest and the context can
        // be taken down without the lock. Stopping joins the thread: it must be called without the
        // loop lock and never from the loop thread. The loop goes last because the context works
        // through its API. The null checks cover a client that connect() gave up on half-way.
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    static Result<std::shared_ptr<PulseClient>> connect() {
        // The constructor is private, so make_shared cannot reach it. From here on an early return
        // cleans up through the destructor.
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
        // The user data is the loop and not the client, because waking the waiter below is all the
        // callback does. Until the thread is started nothing else touches the context, so these
        // steps need no lock.
        pa_context_set_state_callback(client->context_, &PulseClient::on_state, client->loop_);
        // Never start a server of our own: with none running, the caller says so.
        if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail("{}", pa_strerror(pa_context_errno(client->context_)));
        if (pa_threaded_mainloop_start(client->loop_) < 0) return fail("cannot start the sound client's loop");
        // Declared after `client`, so on a failed return the lock is released before the client is
        // destroyed; the destructor could not join the thread with the lock held.
        LoopLock lock(client->loop_);
        // The state is looked at before each wait, since the connection may already be ready or
        // have failed before the lock was taken, and then no further signal would come.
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

    // Two questions one after the other: the default's name, then the source of that name. The
    // source can vanish in between, which also gives nothing.
    Result<std::optional<SourceInfo>> default_source() override {
        LoopLock lock(loop_);
        auto name = TRY(default_source_name_locked());
        if (name.empty()) return std::optional<SourceInfo>();
        return source_locked(name);
    }

    Result<std::unique_ptr<RecordStream>> record(const std::string& source, BlockHandler on_block) override {
        LoopLock lock(loop_);
        std::string name = source;
        // An empty name is resolved here and not left to the server, because the source's own rate
        // and channel count are needed to build the sample format.
        if (name.empty()) name = TRY(default_source_name_locked());
        if (name.empty()) return fail("no default source");
        auto info = TRY(source_locked(name));
        if (!info) return fail("{}", pa_strerror(PA_ERR_NOENTITY));

        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, info->rate, info->channels};
        // Blocks of about 20 ms: the level meter follows speech, and the encoder is never starved.
        return connect_record_locked(info->name.c_str(), spec, "Voice memo", 20'000, PA_STREAM_ADJUST_LATENCY,
                                     std::move(on_block));
    }

    Result<std::unique_ptr<RecordStream>> record_format(const std::string& source, uint32_t rate, uint8_t channels,
                                                        bool start_corked, BlockHandler on_block) override;

    // ---- sources and defaults ----

    Result<SourceList> sources() override {
        LoopLock lock(loop_);
        // Lives on this stack frame while callbacks write into it through the user data pointer,
        // so the method must not return before both operations have ended.
        struct Listing {
            PulseClient* client;
            SourceList list;
        } listing{this, {}};
        // Both questions go out at once: one round trip to the server.
        auto* server_op = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* server, void* data) {
                auto* l = static_cast<Listing*>(data);
                if (server && server->default_source_name) l->list.default_name = server->default_source_name;
                signal(l->client->loop_);
            },
            &listing);
        auto* list_op = pa_context_get_source_info_list(
            context_,
            [](pa_context*, const pa_source_info* source, int eol, void* data) {
                auto* l = static_cast<Listing*>(data);
                // Called once per source with eol 0, then once more with a nonzero eol at the end
                // of the list or on an error. Only that last call wakes the waiter.
                if (eol == 0 && source) {
                    l->list.sources.push_back(source_from(*source));
                    return;
                }
                signal(l->client->loop_);
            },
            &listing);
        // Both waits run before either result is judged: returning after the first failure would
        // leave the other callback writing into a dead `listing`.
        bool ok_server = wait_locked(server_op);
        bool ok_list = wait_locked(list_op);
        if (!ok_server || !ok_list) return fail("{}", pa_strerror(pa_context_errno(context_)));
        // A member of a local is not moved implicitly; without std::move the list would be copied.
        return std::move(listing.list);
    }

    Result<std::string> default_source_name() override {
        LoopLock lock(loop_);
        return default_source_name_locked();
    }

    // libpulse sets the default by name, so the index is first looked up to get the name.
    int set_default_source(uint32_t index) override {
        LoopLock lock(loop_);
        // PA_INVALID_INDEX is libpulse's mark for no index, so it is answered without asking the
        // server.
        if (index == PA_INVALID_INDEX) return PA_ERR_NOENTITY;
        Pending pending{this, {}, {}};
        auto* op = pa_context_get_source_info_by_index(
            context_, index,
            [](pa_context*, const pa_source_info* source, int eol, void* data) {
                auto* p = static_cast<Pending*>(data);
                if (eol == 0 && source) p->info = source_from(*source);
                signal(p->client->loop_);
            },
            &pending);
        if (!op) return pa_context_errno(context_);
        // The wait's result is not used: the context's state tells a lost connection from an index
        // nobody has, and the latter leaves `info` empty.
        wait_locked(op);
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) return pa_context_errno(context_);
        if (!pending.info) return PA_ERR_NOENTITY;

        struct Outcome {
            PulseClient* client;
            int error = 0;
        } outcome{this};
        auto* set_op = pa_context_set_default_source(
            context_, pending.info->name.c_str(),
            [](pa_context* context, int success, void* data) {
                auto* o = static_cast<Outcome*>(data);
                // Read inside the callback, while the context's error is still the one of this
                // operation; a later call could replace it.
                if (!success) o->error = pa_context_errno(context);
                signal(o->client->loop_);
            },
            &outcome);
        if (!wait_locked(set_op)) return outcome.error ? outcome.error : pa_context_errno(context_);
        return outcome.error;
    }

    Result<std::vector<SourceOutput>> source_outputs(uint32_t source) override {
        LoopLock lock(loop_);
        struct ClientProps {
            std::optional<std::string> binary, name;
        };
        // The server lists the streams and the clients separately, so both are gathered here and
        // joined by client index afterwards.
        struct Listing {
            PulseClient* client;
            uint32_t source;
            std::vector<SourceOutput> outputs;
            std::map<uint32_t, ClientProps> clients;
        } listing{this, source, {}, {}};
        auto* outputs_op = pa_context_get_source_output_info_list(
            context_,
            [](pa_context*, const pa_source_output_info* output, int eol, void* data) {
                auto* l = static_cast<Listing*>(data);
                if (eol == 0 && output) {
                    // The request returns the streams of all sources, so the others are dropped
                    // here. This is not the end of the list, hence no signal.
                    if (output->source != l->source) return;
                    SourceOutput out;
                    out.index = output->index;
                    out.source = output->source;
                    if (output->client != PA_INVALID_INDEX) out.client = output->client;
                    out.process_binary = property(output->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
                    out.application_name = property(output->proplist, PA_PROP_APPLICATION_NAME);
                    l->outputs.push_back(std::move(out));
                    return;
                }
                signal(l->client->loop_);
            },
            &listing);
        auto* clients_op = pa_context_get_client_info_list(
            context_,
            [](pa_context*, const pa_client_info* client, int eol, void* data) {
                auto* l = static_cast<Listing*>(data);
                if (eol == 0 && client) {
                    l->clients[client->index] = {property(client->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                                                 property(client->proplist, PA_PROP_APPLICATION_NAME)};
                    return;
                }
                signal(l->client->loop_);
            },
            &listing);
        bool ok_outputs = wait_locked(outputs_op);
        bool ok_clients = wait_locked(clients_op);
        if (!ok_outputs || !ok_clients) return fail("{}", pa_strerror(pa_context_errno(context_)));
        for (auto& out : listing.outputs) {
            if (!out.client) continue;
            // The two lists are separate answers, so a client may be missing from the second; its
            // stream then keeps its own properties.
            auto it = listing.clients.find(*out.client);
            if (it == listing.clients.end()) continue;
            // Each property is replaced on its own. If the client sets only the name "Recorder",
            // that name wins while the stream's own binary stays.
            if (it->second.binary) out.process_binary = it->second.binary;
            if (it->second.name) out.application_name = it->second.name;
        }
        return std::move(listing.outputs);
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Waits (the loop lock held) until `op` has finished; false when the connection broke.
    bool wait_locked(pa_operation* op) {
        // A null operation means the request could not be started; callers then take the reason
        // from pa_context_errno.
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        // The state must be read before the unref, which may free the operation. An operation
        // cancelled by a lost connection ends as something other than done.
        bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    // Wakes the threads sleeping on the loop, whichever operation they wait for, so each waiter
    // must check its own condition again. Called on the loop thread, which holds the lock while it
    // runs callbacks; the 0 means it does not pause for the waiter to respond.
    static void signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

private:
    // Opens a float record stream (the loop lock held) and waits until it runs; the blocks go to
    // `on_block` on the loop thread. `source` null: the server's default.
    Result<std::unique_ptr<RecordStream>> connect_record_locked(const char* source, const pa_sample_spec& spec,
                                                                const char* media_name, pa_usec_t fragment_usec,
                                                                pa_stream_flags_t flags, BlockHandler on_block);
    PulseClient() = default;

    // Also what ends a wait_locked when the connection drops, since the operation's own callback
    // may then never run.
    static void on_state(pa_context*, void* loop) { signal(static_cast<pa_threaded_mainloop*>(loop)); }
    static void on_stream_state(pa_stream*, void* loop) { signal(static_cast<pa_threaded_mainloop*>(loop)); }

    // The answer slot for requests that yield a single name or source. It sits on the waiting
    // method's stack.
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
                if (eol == 0 && source) p->info = source_from(*source);
                signal(p->client->loop_);
            },
            &pending);
        // Tested here because the result of the wait below is ignored, which would hide a request
        // that never went out.
        if (!op) return fail("{}", pa_strerror(pa_context_errno(context_)));
        // An unknown name ends the operation with an error of its own kind, not a broken link.
        wait_locked(op);
        if (pa_context_get_state(context_) != PA_CONTEXT_READY)
            return fail("{}", pa_strerror(pa_context_errno(context_)));
        return pending.info;
    }

    // Null only in a client whose connect() failed early.
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

PulseStream::~PulseStream() {
    // Callbacks run with this lock held, so once it is taken no on_read is in progress, and after
    // the callbacks are cleared none can start with a pointer to this object. That is how the
    // promise of no block after the destructor is kept.
    LoopLock lock(owner_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    // Only a stream being created or ready can be disconnected; one that never connected or
    // already failed is just released.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

// Waits for the server's answer, so calling it from a block handler would make the loop thread
// wait for itself.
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
    // Drains all that is buffered, since one callback may stand for several fragments. Length 0
    // means the buffer is empty, and the return comes before pa_stream_drop because there is then
    // nothing to drop.
    for (;;) {
        const void* bytes = nullptr;
        size_t length = 0;
        if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
        // A hole (no data but a length) carries nothing to record.
        if (bytes && self->handler_) {
            // Bytes become frames by dividing by one frame's size: 7680 bytes of stereo are 7680 /
            // (4 * 2) = 960 frames. The samples point into libpulse's buffer, which is given back
            // by the drop below.
            Block block{static_cast<const float*>(bytes), length / (sizeof(float) * self->channels_), self->channels_};
            if (block.frames > 0) self->handler_(block);
        }
        // Needed for holes too: without it the next peek would return the same fragment and the
        // loop would never end.
        pa_stream_drop(stream);
    }
}

// ---- fixed-format streams ----

Result<std::unique_ptr<RecordStream>> PulseClient::record_format(const std::string& source, uint32_t rate,
                                                                 uint8_t channels, bool start_corked,
                                                                 BlockHandler on_block) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    // Rejects a rate or channel count libpulse cannot handle, such as 0, before anything is sent
    // and before the frame size is used as a divisor.
    if (!pa_sample_spec_valid(&spec)) return fail("{}", pa_strerror(PA_ERR_INVALID));
    LoopLock lock(loop_);
    // Blocks of about 40 ms: nobody watches these samples live, so fewer wake-ups suit better.
    // The server resolves names such as "@DEFAULT_MONITOR@" itself; FIX_* stay unset, so it
    // converts whatever the source has into the format asked for.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (start_corked ? PA_STREAM_START_CORKED : 0));
    // A null name lets the server choose its default source. With start_corked the stream still
    // becomes ready, but no blocks arrive until set_corked(false).
    return connect_record_locked(source.empty() ? nullptr : source.c_str(), spec, "System audio", 40'000, flags,
                                 std::move(on_block));
}

// ---- record streams ----

Result<std::unique_ptr<RecordStream>> PulseClient::connect_record_locked(const char* source,
                                                                         const pa_sample_spec& spec,
                                                                         const char* media_name,
                                                                         pa_usec_t fragment_usec,
                                                                         pa_stream_flags_t flags,
                                                                         BlockHandler on_block) {
    pa_channel_map map;
    // The extending variant fills in a map for channel counts that have no standard layout, where
    // the plain one would fail.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* stream = pa_stream_new(context_, media_name, &spec, &map);
    if (!stream) return fail("{}", pa_strerror(pa_context_errno(context_)));
    // Takes ownership of the stream at once, so each failure below releases it through the
    // destructor. That destructor takes the loop lock again while it is held here, which works
    // because the lock is recursive.
    auto result =
        std::make_unique<PulseStream>(shared_from_this(), stream, std::move(on_block), spec.rate, spec.channels);
    pa_stream_set_state_callback(stream, &PulseClient::on_stream_state, loop_);
    // Set before connecting so that no block is missed. The first block can therefore reach the
    // handler before the caller has the stream in hand. The pointer stays good when `result` is
    // moved out, as only the unique_ptr moves.
    pa_stream_set_read_callback(stream, &PulseStream::on_read, result.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // The fragment size sets how often blocks come: 20 ms at 48000 Hz in stereo floats is 960
    // frames of 8 bytes, 7680 bytes. The fields set to -1 are left to the server; tlength, prebuf
    // and minreq matter only for playback.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment_usec, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    if (pa_stream_connect_record(stream, source, &attr, flags) < 0) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        return fail("{}", pa_strerror(pa_context_errno(context_)));
    }
    // The wait gives up the lock, letting the loop thread advance the stream; on_stream_state
    // signals each change. A stream that fails or is terminated leaves with the context's error.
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
    // libpulse's mark for no index is turned into 0.
    return index == PA_INVALID_INDEX ? 0 : index;
}

std::string PulseStream::source_name() const {
    LoopLock lock(owner_->loop());
    // The device name can be asked for only while the stream is ready; otherwise the answer is
    // empty.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return {};
    const char* name = pa_stream_get_device_name(stream_);
    // Copied under the lock, because the text belongs to the stream.
    return name ? name : "";
}

}  // namespace

Result<std::shared_ptr<Client>> client() {
    static std::mutex mutex;
    static std::shared_ptr<PulseClient> shared;
    // Held while connecting as well, so threads that come at the same time wait and share one
    // connection instead of opening several.
    std::lock_guard lock(mutex);
    if (shared && shared->connected()) return std::shared_ptr<Client>(shared);
    // Gives up only this reference: streams still open on the lost connection keep the old client
    // until they are dropped. If connecting then fails, `shared` stays empty and the next call
    // tries again.
    shared.reset();
    auto fresh = TRY(PulseClient::connect());
    shared = fresh;
    return std::shared_ptr<Client>(fresh);
}

}  // namespace corvane::audio
