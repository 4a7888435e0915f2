#include "app/wiring.h"

#include "app/app_state.h"
#include "app/hooks.h"
#include "app/tray/activity.h"
#include "app/tray/tray.h"
#include "app/menus/install.h"
#include "features/access_log/access_log.h"
#include "features/agent_comm/agent_comm.h"
#include "features/agent_edits/agent_edits.h"
#include "features/assistant/assistant.h"
#include "features/bridge/listener.h"
#include "features/browser/browser.h"
#include "features/browser/library.h"
#include "features/browser_gate/browser_gate.h"
#include "features/chat/chat.h"
#include "features/dispatch/path_augment.h"
#include "features/links/links.h"
#include "features/live_client/live_client.h"
#include "features/live/commands.h"
#include "features/live/desktop_control.h"
#include "features/live/passthrough.h"
#include "features/memo/memo.h"
#include "features/mcp/run_modes.h"
#include "features/meeting_detect/meeting_detect.h"
#include "features/media_sidecars/kinds.h"
#include "features/outlines/kinds.h"
#include "features/phone/phone.h"
#include "features/presence/presence.h"
#include "features/push/push.h"
#include "core/json_strict.h"
#include "core/runtime.h"
#include "features/active_doc/active_doc.h"
#include "features/profiles/starter_profiles.h"
#include "features/profiles/starter_skills.h"
#include "features/remote/terminal_sessions.h"
#include "features/stt/dictation.h"
#include "features/video_tab/video_tab.h"
#include "features/voice/puck.h"
#include "features/voice/recorder.h"
#include "features/voice/memo_files.h"
#include "features/voice_arms/voice_arms.h"
#include "features/recordings/commands.h"
#include "features/walk/walk.h"
#include "features/terminal/cleanup.h"
#include "features/terminal/cli_done.h"
#include "features/terminal/commands.h"
#include "features/terminal/wizard.h"
#include "features/tools_manifest/commands.h"

namespace corvane::app {

namespace {

// The bridge's voice kinds over the memo file operations; the arms confine every path to the
// calling window's workspace before these run.
voice_arms::VoiceOperations voice_memo_operations() {
    voice_arms::VoiceOperations operations;
    operations.read_bytes = [](const std::string& path) { return voice::voice_read_bytes(path); };
    operations.transcript_get = [](const std::string& path) -> Result<std::optional<json>> {
        auto transcript = TRY(voice::voice_transcript_get(path));
        if (!transcript) return std::optional<json>();
        return std::optional<json>(json(voice::transcript_json(*transcript)));
    };
    operations.transcript_set = [](const std::string& path, const std::string& text,
                                   std::optional<std::string> language, std::optional<std::string> provider,
                                   std::optional<std::vector<bridge::VoiceSegment>> segments) {
        return voice::voice_transcript_set(path, text, std::move(language), std::move(provider), std::move(segments));
    };
    operations.delete_memo = [](const std::string& path) { return voice::voice_delete(path); };
    operations.rename = [](const std::string& path, const std::string& new_label) {
        return voice::voice_rename(path, new_label);
    };
    recordings::add_voice_scan_operations(operations);
    return operations;
}

}  // namespace

void install_feature_hooks() {
    Hooks& h = hooks();
    menus::install_hooks(h);
    h.augment_path = dispatch::augment_path;
    h.start_live_server = [](const AppHandle& app) { live::start_live_server(app); };
    // A paired device's "activity" op shows on the tray as a memo recording does.
    live::set_activity_hook([](bool start) {
        if (start) {
            activity::RECORDING.store(true);
            if (auto app = app_handle()) activity::spin(*app);
            return;
        }
        activity::RECORDING.store(false);
        activity::BUSY.store(false);
    });
    // A transcription run for a paired device spins the tray like any busy task; a recording
    // that is being shown keeps its own indicator.
    live::passthrough::set_tray_busy_hook([](bool start) {
        if (start) {
            if (auto app = app_handle()) activity::spin(*app);
            return;
        }
        if (!activity::RECORDING.load()) activity::BUSY.store(false);
    });
    // Held session pings go to the ring once the user has left the desktop.
    h.start_presence_flusher = [] { presence::start_presence_flusher(); };
    // The assistant keeps its own desktop notice; the ring record and the push are the phone's.
    assistant::services().paired_ping = [](const assistant::Ping& ping) {
        presence::emit_assistant_ping_paired({ping.task_id, ping.title, ping.cwd, ping.message, ping.ok});
    };
    active_doc::set_handoff_seq_source(presence::pad_handoff::seq);
    // The push waits on two network requests per device: off the caller's thread, outcome unseen.
    presence::set_assistant_push([](std::string title, std::string body) {
        runtime().spawn_blocking([title = std::move(title), body = std::move(body)] { push::notify(title, body); });
    });
    h.run_assistant_scheduler = [](const AppHandle& app) {
        // Before the defaults go in, so the assistant's node push and node list leave this
        // desktop out.
        assistant::services().device_name = phone::system_device_name;
        assistant::install_services(app);
        assistant::start_scheduler();
    };
    // Its own messages say why a wrapper could not be written; start-up goes on either way.
    h.ensure_run_wrapper = []() -> Result<void> {
        if (!mcp::ensure_run_wrapper()) return fail("corvane-run wrapper not written");
        return ok();
    };
    h.start_bridge = [](std::shared_ptr<bridge::BridgeState> state) { return bridge::start(std::move(state)); };
    outlines::register_kind_handlers();
    media_sidecars::register_kind_handlers();
    agent_edits::register_kind_handlers();
    agent_edits::set_audit_recorder(agent_comm::audit_record);
    walk::register_kind_handlers();
    links::register_kind_handlers();
    voice_arms::register_kind_handlers();
    voice_arms::set_voice_operations(voice_memo_operations());  // before the listener serves
    browser_gate::register_kind_handlers();
    browser::install_bridge_operations();
    browser::install_history_recorder();
    h.kill_all_browser_children = browser::kill_all_browser_children;
    video_tab::register_kind_handlers();
    tools_manifest::register_kind_handlers();
    memo::install_bridge_kind();  // before the listener serves
    chat::install_bridge_kind();
    chat::set_speech_to_text(transcribe::make_dictation_engine());
    h.register_neighbour_state = [](ManagedState& states) {
        chat::register_neighbour_state(states);
        voice::register_neighbour_state(states);
    };
    // The recorder tells the tray when a memo records; the tray's flags and spinner are the app's.
    voice::RecorderHooks recorder_hooks;
    recorder_hooks.set_recording_and_spin = [] {
        activity::RECORDING.store(true);
        if (auto app = app_handle()) activity::spin(*app);
    };
    recorder_hooks.clear_recording = [] {
        activity::RECORDING.store(false);
        activity::BUSY.store(false);
    };
    // The recording puck comes with a memo and goes at its stop.
    recorder_hooks.show_puck = voice::rec_puck::show_puck;
    recorder_hooks.hide_puck = voice::rec_puck::hide_puck;
    voice::install_recorder_hooks(std::move(recorder_hooks));
    h.finish_voice_recording = [](const AppHandle& app) {
        if (auto state = app.states->find<voice::VoiceState>()) (void)voice::stop_recording(*state);
    };
    // A report whose error is set is the failure the setup step writes as "unpack error: {}".
    h.unpack_starter_skills = [](const AppHandle&) -> Result<UnpackReport> {
        auto report = profiles::starter_skills::unpack_on_launch();
        if (report.error) return fail("{}", *report.error);
        return UnpackReport{report.copied, report.destination};
    };
    h.unpack_starter_profiles = [](const AppHandle&) -> Result<UnpackReport> {
        auto report = profiles::starter_profiles::unpack_on_launch();
        if (report.error) return fail("{}", *report.error);
        return UnpackReport{report.profiles_unpacked.size(), report.destination_root};
    };
    h.flush_access_log = access_log::flush_all;
    // Bounded: a host that does not answer must not hold the exit up.
    h.close_remote_sessions = [] { remote::close_all_remote_sessions(std::chrono::milliseconds(1500)); };
    tray::install_hooks(h);
    // Phone jobs: a window's terminal sessions leave the roster with it, and a job's working
    // folder may be any workspace open in a window. The job watcher and the share inbox stop
    // with the last window that asked for them.
    h.roster_forget_window = [](const std::string& label) {
        phone::roster_forget_window(label);
        phone::stop_watcher_for(label);
        presence::share_inbox_stop_for(label);
    };
    // Node discovery reads the shared folder's roster: every fresh entry with a live address.
    live_client::NodeSources node_sources;
    node_sources.roster = [](std::string_view inbox, int64_t now_ms) {
        std::vector<live_client::LiveNode> nodes;
        for (const auto& entry : phone::read_devices_at(std::string(inbox), now_ms))
            if (auto node = live_client::node_from_entry(entry)) nodes.push_back(std::move(*node));
        return nodes;
    };
    // Nodes that registered with this desktop's live service count for 150 seconds.
    node_sources.registered = live_client::registrations;
    live_client::set_node_sources(std::move(node_sources));
    // Phone jobs go to the best capable node of the shared folder, with the credential that node
    // issued to this desktop for its address, as one upload of the recording or scan.
    phone::OffloadServices offload;
    offload.pick_node = [](const std::filesystem::path& inbox, bool scan) -> std::optional<phone::OffloadTarget> {
        auto node = live_client::pick_offload_node(inbox.string(), phone::system_device_name().first, scan);
        if (!node) return std::nullopt;
        return phone::OffloadTarget{node->id, node->live_addr};
    };
    offload.credential = [](const phone::OffloadTarget& target) { return live_client::node_credential(target.live_addr); };
    offload.upload = [](const phone::OffloadTarget& target, const std::string& credential, std::string body,
                        const std::string& description) -> Result<void> {
        auto meta = parse_strict(description);
        if (!meta) return fail("upload description: {}", meta.error());
        TRY(live_client::LiveClient(target.live_addr, credential).upload(*meta, std::move(body)));
        return ok();
    };
    phone::set_offload_services(std::move(offload));
    phone::set_open_workspaces_provider([] {
        std::vector<std::string> open;
        auto app = app_handle();
        if (!app || !app->states) return open;
        auto state = app->states->find<AppState>();
        if (!state) return open;
        std::lock_guard lock(state->claims_mutex);
        for (const auto& [path, label] : state->claims) open.push_back(path);
        return open;
    });
    // An open tray card would sit under the puck's corner: it goes when the puck comes.
    voice::rec_puck::set_card_hider([](const AppHandle& app) {
        if (app.shell->window(tray::kCardLabel)) (void)app.shell->hide_window(tray::kCardLabel);
    });
    // A meeting's start raises the tray card (the monitor asks only while the prompt is on).
    meeting_detect::MonitorHooks meeting_hooks;
    meeting_hooks.show_card = tray::show_popover;
    meeting_detect::install_monitor_hooks(std::move(meeting_hooks));
    h.spawn_meeting_monitor = meeting_detect::spawn_meeting_monitor;
    h.reap_orphan_ptys = [] { terminal::reap_orphan_ptys(); };
    h.install_claude_stop_hook = terminal::install_claude_stop_hook;
    h.start_cli_done_watch = [](const AppHandle& app) { terminal::start_cli_done_watch(terminal::emitter_for(app)); };
    h.terminal_close_for_window = [](const std::string& label) { terminal::terminal_close_for_window(label); };
    h.wizard_drop_sessions_for_window = terminal::wizard_drop_sessions_for_window;
    // The terminal's write, resize and close of ids from kRemoteIdBase up go to the SSH sessions.
    terminal::set_remote_transport(remote::send_cmd);
}

}  // namespace corvane::app
