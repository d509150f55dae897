/*
 * Lists, as constant tables, every command name the page can name, family by family, each paired
 * with whether the permission set grants it. Each row of kCatalog points at one command table and
 * marks it as a native service or one of the host's own families. command_catalog hands out the
 * whole list as a read-only span. All the tables have static storage, so that span and every inner
 * span stay valid for the life of the program. Command names repeat across families, so a command
 * is identified only by its family and name together.
 */
#include "catalog.h"

namespace qv {

namespace {

// The granted entries come first, then the ungranted ones. "show" and "set_theme" also appear in
// the window family with their own flags, so a lookup must go through the family.
constexpr CommandInfo kApp[] = {
    {"version", true},
    {"identifier", true},
    {"bundle_type", true},
    {"toolkit_version", true},
    {"supports_multiple_windows", true},
    {"register_listener", true},
    {"remove_listener", true},
    {"service", true},
    {"set_service", true},
    {"name", false},
    {"hide", false},
    {"show", false},
    {"set_theme", false},
    {"data_store_identifiers", false},
    {"remove_data_store", false},
};

// Every event command is granted.
constexpr CommandInfo kEvent[] = {
    {"emit", true},
    {"emit_to", true},
    {"listen", true},
    {"unlisten", true},
};

// Besides the setters, the ungranted tail holds window actions such as "show", "close", "destroy",
// "start_dragging" and "create".
constexpr CommandInfo kWindow[] = {
    // Read-only queries and the internal maximise toggle.
    {"label", true},
    {"get_all_windows", true},
    {"title", true},
    {"theme", true},
    {"scale_factor", true},
    {"inner_size", true},
    {"outer_size", true},
    {"inner_position", true},
    {"outer_position", true},
    {"current_monitor", true},
    {"primary_monitor", true},
    {"monitor_from_point", true},
    {"available_monitors", true},
    {"cursor_position", true},
    {"is_fullscreen", true},
    {"is_minimized", true},
    {"is_maximized", true},
    {"is_focused", true},
    {"is_decorated", true},
    {"is_resizable", true},
    {"is_maximizable", true},
    {"is_minimizable", true},
    {"is_closable", true},
    {"is_visible", true},
    {"is_enabled", true},
    {"is_always_on_top", true},
    {"is_on_all_workspaces", true},
    {"internal_toggle_maximize", true},
    // Setters: none is granted.
    {"set_background_color", false},
    {"set_title", false},
    {"set_size", false},
    {"set_min_size", false},
    {"set_max_size", false},
    {"set_position", false},
    {"set_fullscreen", false},
    {"set_resizable", false},
    {"set_decorations", false},
    {"set_always_on_top", false},
    {"set_focus", false},
    {"set_icon", false},
    {"set_theme", false},
    {"maximize", false},
    {"unmaximize", false},
    {"minimize", false},
    {"show", false},
    {"hide", false},
    {"close", false},
    {"destroy", false},
    {"center", false},
    {"start_dragging", false},
    {"create", false},
};

// Only the three queries and the devtools toggle are granted. Creating, resizing, focusing,
// zooming, closing and printing webviews are not.
constexpr CommandInfo kWebview[] = {
    {"get_all_webviews", true},
    {"webview_position", true},
    {"webview_size", true},
    {"internal_toggle_devtools", true},
    {"set_webview_background_color", false},
    {"set_webview_size", false},
    {"set_webview_position", false},
    {"set_webview_focus", false},
    {"set_webview_zoom", false},
    {"create_webview", false},
    {"create_webview_window", false},
    {"webview_close", false},
    {"print", false},
};

// Every menu entry is granted, the setters included, unlike in the window and webview families.
constexpr CommandInfo kMenu[] = {
    {"new", true},
    {"append", true},
    {"prepend", true},
    {"insert", true},
    {"remove", true},
    {"remove_at", true},
    {"items", true},
    {"get", true},
    {"popup", true},
    {"create_default", true},
    {"set_as_app_menu", true},
    {"set_as_window_menu", true},
    {"text", true},
    {"set_text", true},
    {"is_enabled", true},
    {"set_enabled", true},
    {"set_accelerator", true},
    {"set_as_windows_menu_for_nsapp", true},
    {"set_as_help_menu_for_nsapp", true},
    {"is_checked", true},
};

// Every tray entry is granted, setters included.
constexpr CommandInfo kTray[] = {
    {"new", true},
    {"get_by_id", true},
    {"remove_by_id", true},
    {"set_icon", true},
    {"set_menu", true},
    {"set_tooltip", true},
    {"set_title", true},
    {"set_visible", true},
    {"set_temp_dir_path", true},
    {"set_icon_as_template", true},
    {"set_show_menu_on_left_click", true},
};

// All five image commands are granted. "new" shares its name with "new" in the menu and tray
// families.
constexpr CommandInfo kImage[] = {
    {"new", true}, {"from_bytes", true}, {"from_path", true}, {"rgba", true}, {"size", true},
};

// Every path helper is granted.
constexpr CommandInfo kPath[] = {
    {"resolve_directory", true}, {"resolve", true}, {"normalize", true}, {"join", true},
    {"dirname", true},           {"extname", true}, {"basename", true},  {"is_absolute", true},
};

// Only "close" exists here, and it is granted.
constexpr CommandInfo kResources[] = {
    {"close", true},
};

// This is the first native service in registration order, and every notification command is
// granted.
constexpr CommandInfo kNotification[] = {
    {"notify", true},
    {"show", true},
    {"request_permission", true},
    {"is_permission_granted", true},
    {"permission_state", true},
    {"check_permissions", true},
    {"register_action_types", true},
    {"register_listener", true},
    {"cancel", true},
    {"cancel_all", true},
    {"get_pending", true},
    {"get_active", true},
    {"remove_active", true},
    {"batch", true},
    {"list_channels", true},
    {"create_channel", true},
    {"delete_channel", true},
    {"set_scheduled", true},
    {"restore_scheduled", true},
};

// Only opening a URL is granted. Opening a local path and revealing an item stay ungranted.
constexpr CommandInfo kOpener[] = {
    {"open_url", true},
    {"open_path", false},
    {"reveal_item_in_dir", false},
};

// Reading the current link is granted. Registering, unregistering and even checking registration
// are not.
constexpr CommandInfo kDeepLink[] = {
    {"get_current", true},
    {"register", false},
    {"unregister", false},
    {"is_registered", false},
};

// Every updater step is granted, from checking to installing.
constexpr CommandInfo kUpdater[] = {
    {"check", true},
    {"download", true},
    {"install", true},
    {"download_and_install", true},
};

// Restarting is granted but exiting is not.
constexpr CommandInfo kProcess[] = {
    {"restart", true},
    {"exit", false},
};

// Every cartridges command is granted.
constexpr CommandInfo kCartridges[] = {
    {"opened", true}, {"lookup", true}, {"list", true}, {"keep", true}, {"clear", true},
};

// The single downloads command is granted.
constexpr CommandInfo kDownloads[] = {
    {"save", true},
};

// The row order is the order the header promises: the host's own families with native_service
// false, then the native services with it true, in registration order.
constexpr FamilyInfo kCatalog[] = {
    {"app", false, kApp},
    {"event", false, kEvent},
    {"window", false, kWindow},
    {"webview", false, kWebview},
    {"menu", false, kMenu},
    {"tray", false, kTray},
    {"image", false, kImage},
    {"path", false, kPath},
    {"resources", false, kResources},
    {"notification", true, kNotification},
    {"opener", true, kOpener},
    {"deep-link", true, kDeepLink},
    {"updater", true, kUpdater},
    {"process", true, kProcess},
    {"cartridges", true, kCartridges},
    {"downloads", true, kDownloads},
};

}  // namespace

// The array converts to a span of its full length. Nothing is copied and the storage is static, so
// callers may keep the span.
std::span<const FamilyInfo> command_catalog() { return kCatalog; }

}  // namespace qv
