/*
 * Settles whether window decoration is light or dark. parse reads a fixed choice from text, while
 * system_prefers_dark asks the desktop portal over D-Bus, then the GTK_THEME variable, then GTK's
 * theme name, and ends at light. apply hands a choice to GTK through the default main context.
 */
#include "platform/theme.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace platform::theme {

std::optional<bool> parse(std::string_view theme) {
  if (theme == "dark") return true;
  if (theme == "light") return false;
  return std::nullopt;
}

namespace {

// org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light.
std::optional<bool> portal_prefers_dark() {
  // Without a session bus GLib would try to start one: only ask an existing bus.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  // The 500 ms limit and the no-auto-start flag bound the wait: a portal that is not running or
  // stays silent gives no reply, and the caller tries its next source.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::optional<bool> result;
  GVariant* outer = nullptr;
  g_variant_get(reply, "(v)", &outer);
  GVariant* value = outer;
  // Older portals wrap the value twice.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    // outer keeps its reference until the end, so the loop releases just the layers between. With
    // a doubly wrapped 1, outer is still a variant and inner is the uint32 1.
    if (value != outer) g_variant_unref(value);
    value = inner;
  }
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(value);
    // 0 and unknown numbers leave the result empty, which means no preference.
    if (scheme == 1) result = true;
    if (scheme == 2) result = false;
  }
  if (value && value != outer) g_variant_unref(value);
  if (outer) g_variant_unref(outer);
  g_variant_unref(reply);
  return result;
}

}  // namespace

bool system_prefers_dark() {
  // A portal answer of light (false) ends the search too; an empty optional falls through.
  if (auto portal = portal_prefers_dark()) return *portal;
  if (const char* env = std::getenv("GTK_THEME")) {
    std::string t = env;
    if (t.size() >= 4) {
      std::string tail = t.substr(t.size() - 4);
      for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Another ending is no vote for light: "Adwaita:Dark" answers true here, "Adwaita" goes on
      // to the GTK settings.
      if (tail == "dark") return true;
    }
  }
  if (GtkSettings* settings = gdk_screen_get_default() ? gtk_settings_get_default() : nullptr) {
    gchar* name = nullptr;
    gboolean prefer = FALSE;
    g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefer, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (theme.size() >= 4 && theme.compare(theme.size() - 4, 4, "dark") == 0) return true;
  }
  return false;
}

void apply(bool dark) {
  // The callback may run after apply has returned, so the flag lives on the heap and the destroy
  // function frees it.
  auto* flag = new bool(dark);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (GtkSettings* settings = gdk_screen_get_default() ? gtk_settings_get_default() : nullptr)
          g_object_set(settings, "gtk-application-prefer-dark-theme", *static_cast<bool*>(data) ? TRUE : FALSE,
                       nullptr);
        return G_SOURCE_REMOVE;
      },
      flag, [](gpointer data) { delete static_cast<bool*>(data); });
}

}  // namespace platform::theme
