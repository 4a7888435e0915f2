#include "app/menus/labels.h"

#include "core/text.h"

#include <array>
#include <cstdlib>

namespace corvane::app::menus {

namespace {

// The translations keep the "…", "..." and "→" marks of the English text and never translate
// "Corvane".
constexpr std::array<LabelRow, 80> kLabels{{
    {"title_new", "새로 만들기", "新規", "新建", "New"},
    {"title_file", "파일", "ファイル", "文件", "File"},
    {"title_new_workspace", "새 워크스페이스", "新規ワークスペース", "新建工作区", "New Workspace"},
    {"title_profile", "프로필", "プロファイル", "配置文件", "Profile"},
    {"title_export", "내보내기", "エクスポート", "导出", "Export"},
    {"title_edit", "편집", "編集", "编辑", "Edit"},
    {"title_view", "보기", "表示", "视图", "View"},
    {"title_window", "윈도우", "ウインドウ", "窗口", "Window"},
    {"title_help", "도움말", "ヘルプ", "帮助", "Help"},
    {"title_app", "Corvane Pro", "Corvane Pro", "Corvane Pro", "Corvane Pro"},
    {"new_text", "파일", "ファイル", "文件", "File"},
    {"new_folder", "폴더", "フォルダ", "文件夹", "Folder"},
    {"new_template", "템플릿에서…", "テンプレートから…", "从模板…", "From Template…"},
    {"new_workspace_wizard", "마법사…", "ウィザード…", "向导…", "Wizard…"},
    {"new_empty_workspace", "빈 워크스페이스…", "空のワークスペース…", "空白工作区…", "Empty…"},
    {"make_content", "콘텐츠 만들기…", "コンテンツを作成…", "创建内容…", "Make Content…"},
    {"install_profile_url", "URL에서 설치…", "URL からインストール…", "从 URL 安装…", "Install from URL…"},
    {"pack_profile_template", "템플릿으로 패키징…", "テンプレートとしてパッケージ化…", "打包为模板…",
     "Pack as Template…"},
    {"new_window", "새 윈도우", "新規ウインドウ", "新建窗口", "New Window"},
    {"open_folder", "폴더 열기...", "フォルダを開く...", "打开文件夹...", "Open Folder..."},
    {"open_file", "파일 열기...", "ファイルを開く...", "打开文件...", "Open File..."},
    {"close_workspace", "워크스페이스 닫기", "ワークスペースを閉じる", "关闭工作区", "Close Workspace"},
    {"save", "저장", "保存", "保存", "Save"},
    {"save_as", "다른 이름으로 저장…", "名前を付けて保存…", "另存为…", "Save As…"},
    {"save_all", "모두 저장", "すべて保存", "全部保存", "Save All"},
    {"rename_active", "이름 변경…", "名前を変更…", "重命名…", "Rename…"},
    {"close_tab", "탭 닫기", "タブを閉じる", "关闭标签页", "Close Tab"},
    {"export_pdf", "PDF", "PDF", "PDF", "PDF"},
    {"export_docx", "DOCX", "DOCX", "DOCX", "DOCX"},
    {"export_md", "Markdown", "Markdown", "Markdown", "Markdown"},
    {"export_html", "HTML", "HTML", "HTML", "HTML"},
    {"print", "프린트...", "プリント...", "打印...", "Print..."},
    {"undo", "실행 취소", "取り消す", "撤销", "Undo"},
    {"redo", "실행 복귀", "やり直す", "重做", "Redo"},
    {"find", "찾기...", "検索...", "查找...", "Find..."},
    {"goto_line", "줄로 이동…", "行へ移動…", "转到行…", "Go to Line…"},
    {"title_video_edit", "비디오 편집", "ビデオ編集", "视频编辑", "Video Edit"},
    {"video_autoclean", "자동 정리 (무음 구간)", "自動クリーンアップ (無音部分)", "自动清理 (静音片段)",
     "Auto-clean (silences)"},
    {"video_generate_captions", "자막 생성", "字幕を生成", "生成字幕", "Generate captions"},
    {"video_narrate", "내레이션 (TTS)", "ナレーション (TTS)", "旁白 (TTS)", "Narrate (TTS)"},
    {"video_moviepy", "MoviePy 편집", "MoviePy 編集", "MoviePy 编辑", "MoviePy edit"},
    {"video_transcript_edit", "대본 편집", "文字起こし編集", "文字稿编辑", "Transcript edit"},
    {"audio_meeting_minutes", "회의록 만들기 (화자 구분)", "議事録を作成 (話者分離)", "生成会议记录 (说话人分离)",
     "Meeting minutes (speaker-labeled)"},
    {"audio_meeting_summary", "회의록 요약 (로컬 AI)", "議事録を要約 (ローカル AI)", "总结会议记录 (本地 AI)",
     "Summarize minutes (local AI)"},
    {"local_ai_recommend", "로컬 AI 추천…", "ローカル AI のおすすめ…", "本地 AI 推荐…", "Local AI recommendation…"},
    {"view_preview", "미리보기", "プレビュー", "预览", "Preview"},
    {"view_source", "소스", "ソース", "源代码", "Source"},
    {"view_split", "분할", "分割", "分栏", "Split"},
    {"view_gallery", "갤러리", "ギャラリー", "图库", "Gallery"},
    {"toggle_sidebar", "사이드바 토글", "サイドバーの切り替え", "切换侧边栏", "Toggle Sidebar"},
    {"toggle_paint", "페인트 토글", "ペイントの切り替え", "切换画笔", "Toggle Paint"},
    {"toggle_terminal", "터미널 토글", "ターミナルの切り替え", "切换终端", "Toggle Terminal"},
    {"send_selection_to_terminal", "선택 영역을 터미널로 보내기", "選択範囲をターミナルに送信", "将所选内容发送到终端",
     "Send Selection to Terminal"},
    {"split_terminal_pane", "터미널 분할 (위/아래)", "ターミナルを分割 (上/下)", "拆分终端 (上/下)",
     "Split Terminal (Top/Bottom)"},
    {"split_terminal_pane_v", "터미널 분할 (왼쪽/오른쪽)", "ターミナルを分割 (左/右)", "拆分终端 (左/右)",
     "Split Terminal (Left/Right)"},
    {"toggle_chat", "AI 어시스턴트", "AI アシスタント", "AI 助手", "AI Assistant"},
    {"next_tab", "다음 탭", "次のタブ", "下一个标签页", "Next Tab"},
    {"previous_tab", "이전 탭", "前のタブ", "上一个标签页", "Previous Tab"},
    {"zoom_in", "확대", "拡大", "放大", "Zoom In"},
    {"zoom_out", "축소", "縮小", "缩小", "Zoom Out"},
    {"actual_size", "실제 크기", "実際のサイズ", "实际大小", "Actual Size"},
    {"focus_terminal", "터미널에 포커스", "ターミナルにフォーカス", "聚焦终端", "Focus Terminal"},
    {"focus_editor", "에디터에 포커스", "エディタにフォーカス", "聚焦编辑器", "Focus Editor"},
    {"stack_windows_here", "윈도우 여기 쌓기", "ウインドウをここに重ねる", "在此堆叠窗口", "Stack Windows Here"},
    {"cycle_next_window", "다음 윈도우", "次のウインドウ", "下一个窗口", "Next Window"},
    {"corvane_help", "Corvane 둘러보기", "Corvane ウォークスルー", "Corvane 导览", "Corvane Walkthrough"},
    {"open_tutorials", "인터랙티브 튜토리얼…", "インタラクティブチュートリアル…", "互动教程…", "Interactive Tutorials…"},
    {"open_documentation", "문서", "ドキュメント", "文档", "Documentation"},
    {"open_campus", "Corvane 캠퍼스 →", "Corvane キャンパス →", "Corvane 学院 →", "Corvane Campus →"},
    {"open_community", "커뮤니티 Q&A →", "コミュニティ Q&A →", "社区问答 →", "Community Q&A →"},
    {"contact_support", "지원 문의…", "サポートに問い合わせる…", "联系支持…", "Contact Support…"},
    {"settings", "설정…", "設定…", "设置…", "Settings…"},
    {"settings_win", "설정...", "設定...", "设置...", "Settings..."},
    {"about_corvane", "Corvane Pro 정보", "Corvane Pro について", "关于 Corvane Pro", "About Corvane Pro"},
    {"about_corvane_win", "Corvane 정보", "Corvane について", "关于 Corvane", "About Corvane"},
    {"quit_corvane", "Corvane Pro 종료", "Corvane Pro を終了", "退出 Corvane Pro", "Quit Corvane Pro"},
    {"tray_rec_start", "녹음 시작", "録音を開始", "开始录音", "Start Recording"},
    {"tray_rec_stop", "녹음 중지", "録音を停止", "停止录音", "Stop Recording"},
    {"tray_show", "Corvane 열기", "Corvane を開く", "打开 Corvane", "Open Corvane"},
    {"tray_tooltip", "Corvane — 녹음 제어", "Corvane — 録音コントロール", "Corvane — 录音控制",
     "Corvane — recording control"},
}};

struct StandardRow {
    Standard item;
    std::string_view id, korean, japanese, chinese, english;
};

// The titles Linux desktops give these actions, in the same four languages.
constexpr std::array<StandardRow, 9> kStandard{{
    {Standard::cut, "standard:cut", "잘라내기", "カット", "剪切", "Cut"},
    {Standard::copy, "standard:copy", "복사하기", "コピー", "复制", "Copy"},
    {Standard::paste, "standard:paste", "붙여넣기", "ペースト", "粘贴", "Paste"},
    {Standard::select_all, "standard:select_all", "전체 선택", "すべてを選択", "全选", "Select All"},
    {Standard::minimize, "standard:minimize", "최소화", "最小化", "最小化", "Minimize"},
    {Standard::maximize, "standard:maximize", "최대화", "最大化", "最大化", "Maximize"},
    {Standard::fullscreen, "standard:fullscreen", "전체 화면", "フルスクリーン", "全屏", "Full Screen"},
    {Standard::close_window, "standard:close_window", "윈도우 닫기", "ウインドウを閉じる", "关闭窗口", "Close Window"},
    {Standard::hide, "standard:hide", "Corvane Pro 가리기", "Corvane Pro を隠す", "隐藏 Corvane Pro",
     "Hide Corvane Pro"},
}};

enum class Column { korean, japanese, chinese, english };

Column column_for(std::string_view lang) {
    if (lang == "ko") return Column::korean;
    if (lang == "ja") return Column::japanese;
    if (lang == "zh" || lang == "zh-CN" || lang == "zh-Hans") return Column::chinese;
    return Column::english;
}

template <class Row>
std::string_view pick(const Row& row, std::string_view lang) {
    switch (column_for(lang)) {
        case Column::korean: return row.korean;
        case Column::japanese: return row.japanese;
        case Column::chinese: return row.chinese;
        case Column::english: break;
    }
    return row.english;
}

bool ascii_lower_starts_with(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::span<const LabelRow> menu_label_table() { return kLabels; }

std::string menu_label(std::string_view lang, std::string_view key) {
    for (const auto& row : kLabels)
        if (row.key == key) return std::string(pick(row, lang));
    return std::string(key);
}

std::string standard_id(Standard item) {
    for (const auto& row : kStandard)
        if (row.item == item) return std::string(row.id);
    return {};
}

std::string standard_label(std::string_view lang, Standard item) {
    for (const auto& row : kStandard)
        if (row.item == item) return std::string(pick(row, lang));
    return {};
}

std::string menu_lang_for_locale(std::string_view locale) {
    // Only the first two letters decide, after lower-casing; the three codes are plain ASCII, so
    // lower-casing the rest of the value could not change the outcome.
    if (ascii_lower_starts_with(locale, "ko")) return "ko";
    if (ascii_lower_starts_with(locale, "ja")) return "ja";
    if (ascii_lower_starts_with(locale, "zh")) return "zh-CN";
    return "en";
}

std::string initial_menu_lang(const EnvLookup& env) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = env(name);
        if (!value || !*value || !is_valid_utf8(value)) continue;
        return menu_lang_for_locale(value);
    }
    return "en";
}

std::string initial_menu_lang() {
    return initial_menu_lang([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace corvane::app::menus
