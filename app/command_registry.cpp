#include "app/command_registry.h"

#include "app/aux/aux_windows.h"
#include "app/lifecycle.h"
#include "app/menus/app_menu.h"
#include "app/tray/tray.h"
#include "app/windows/commands.h"
#include "features/active_doc/active_doc.h"
#include "features/agent_config/commands.h"
#include "features/archive/archive.h"
#include "features/assistant/assistant.h"
#include "features/audio_devices/audio_devices.h"
#include "features/bridge/state.h"
#include "features/browser/browser.h"
#include "features/browser/library.h"
#include "features/browser/panel_commands.h"
#include "features/command_write/command_write.h"
#include "features/confine/confine.h"
#include "features/diag_log/append_log.h"
#include "features/dispatch/dispatch.h"
#include "features/tools_diag/commands.h"
#include "features/tools_manifest/commands.h"
#include "features/profiles/commands.h"
#include "features/remote/commands.h"
#include "features/stt/commands.h"
#include "features/sample_catalog/commands.h"
#include "features/workspace_bootstrap/commands.h"
#include "features/doc_crop/doc_crop.h"
#include "features/file_ops/file_ops.h"
#include "features/file_server/file_server.h"
#include "features/git_backup/git_backup.h"
#include "features/map/commands.h"
#include "features/map/mcp_tools.h"
#include "features/recordings/commands.h"
#include "features/recordings/mcp_tool.h"
#include "features/meeting_detect/meeting_detect.h"
#include "features/memo/memo.h"
#include "features/voice/recorder.h"
#include "features/notebook/notebook.h"
#include "features/files/commands.h"
#include "features/sidecars/sidecars.h"
#include "features/media_remux/media_remux.h"
#include "features/watchers/watchers.h"
#include "features/workspace/commands.h"
#include "features/print_export/print_export.h"
#include "features/thumbnails/thumbnails.h"
#include "features/capture/capture.h"
#include "features/slides/slides.h"
#include "features/signin/signin.h"
#include "features/dev_server/dev_server.h"
#include "features/clipboard/clipboard.h"
#include "features/notify/notifications.h"
#include "features/terminal/commands.h"
#include "features/chat/chat.h"
#include "features/voice/memo_files.h"
#include "features/phone/phone.h"
#include "features/presence/presence.h"
#include "features/live/commands.h"
#include "features/video/commands.h"
#include "features/videogen/commands.h"
#include "features/sync_crypto/sync_crypto.h"
#include "features/relay/relay.h"
#include "features/feedback/feedback.h"

namespace corvane::app {

std::shared_ptr<commands::CommandTable> build_command_table() {
    auto table = std::make_shared<commands::CommandTable>();
    register_lifecycle_commands(*table);
    windows::register_commands(*table);
    bridge::register_commands(*table);
    confine::register_commands(*table);
    agent_config::register_commands(*table);
    videogen::register_commands(*table);
    files::register_commands(*table);
    diag_log::register_commands(*table);
    file_ops::register_commands(*table);
    sidecars::register_commands(*table);
    media_remux::register_commands(*table);
    file_server::register_commands(*table);
    watchers::register_commands(*table);
    workspace::register_commands(*table);
    git_backup::register_commands(*table);
    command_write::register_commands(*table);
    print_export::register_commands(*table);
    thumbnails::register_commands(*table);
    capture::register_commands(*table);
    slides::register_commands(*table);
    signin::register_commands(*table);
    dev_server::register_commands(*table);
    clipboard::register_commands(*table);
    menus::register_commands(*table);
    aux::register_commands(*table);
    tray::register_commands(*table);
    notifications::register_commands(*table);
    notebook::register_commands(*table);
    browser::register_commands(*table);
    browser::register_library_commands(*table);
    browser::register_panel_commands(*table);
    doc_crop::register_commands(*table);
    memo::register_commands(*table);
    voice::register_commands(*table);
    archive::register_commands(*table);
    active_doc::register_commands(*table);
    terminal::register_commands(*table);
    dispatch::register_commands(*table);
    tools_diag::register_commands(*table);
    tools_manifest::register_commands(*table);
    profiles::register_commands(*table);
    sample_catalog::register_commands(*table);
    remote::register_commands(*table);
    phone::register_commands(*table);
    presence::register_commands(*table);
    stt::register_commands(*table);
    video::register_commands(*table);
    workspace_bootstrap::register_commands(*table);
    assistant::register_commands(*table);
    chat::register_commands(*table);
    map::register_commands(*table);
    voice::register_memo_file_commands(*table);
    audio_devices::register_commands(*table);
    meeting_detect::register_commands(*table);
    live::register_commands(*table);
    recordings::register_commands(*table);
    sync_crypto::register_commands(*table);
    relay::register_commands(*table);
    feedback::register_commands(*table);
    return table;
}

void manage_feature_state(ManagedState& states) {
    file_server::manage_state(states);
    watchers::manage_state(states);
    command_write::manage_state(states);
    dispatch::install_agent_dispatch(states);
    dev_server::manage_state(states);
    // The in-app chat offers the agents' map lookups too.
    map::install_mcp_tool_bodies();
    recordings::install_mcp_tool_body();
}

}  // namespace corvane::app
