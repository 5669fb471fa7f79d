#include "session/dock/desktop_entry.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestov {
namespace {

// The escapes of a string value: \s \n \t \r \\.
std::string Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text, const std::string& path) {
  DesktopEntry entry;
  entry.path = path;
  bool inGroup = false;
  std::string type;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t start = eq + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    const std::string value = Unescape(std::string_view(line).substr(start));
    if (key == "Type") type = value;
    else if (key == "Name") entry.name = value;
    else if (key == "Exec") entry.exec = value;
    else if (key == "Icon") entry.icon = value;
    else if (key == "StartupWMClass") entry.startupWmClass = value;
    else if ((key == "NoDisplay" || key == "Hidden") && value == "true") entry.hidden = true;
  }
  if (type != "Application" || entry.name.empty() || entry.exec.empty()) return std::nullopt;
  return entry;
}

std::optional<DesktopEntry> ReadDesktopEntry(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (text.str().size() > 1024 * 1024) return std::nullopt;
  return ParseDesktopEntry(text.str(), path);
}

std::optional<std::vector<std::string>> SplitExec(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  bool quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current += exec[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inArg) args.push_back(std::move(current));
      current.clear();
      inArg = false;
      continue;
    }
    inArg = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      // A field code: "%%" is a percent sign, every other one is dropped.
      if (exec[++i] == '%') current += '%';
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg) args.push_back(std::move(current));
  // An argument that was only a field code is gone, not empty.
  args.erase(std::remove_if(args.begin(), args.end(), [](const std::string& a) { return a.empty(); }), args.end());
  if (args.empty()) return std::nullopt;
  return args;
}

std::vector<std::string> ApplicationFolders() {
  std::vector<std::string> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome && *dataHome) {
    folders.push_back(std::string(dataHome) + "/applications");
  } else if (home && *home) {
    folders.push_back(std::string(home) + "/.local/share/applications");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::istringstream parts(list);
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    if (!dir.empty()) folders.push_back(dir + "/applications");
  }
  return folders;
}

std::optional<DesktopEntry> FindEntryForWindow(const std::vector<std::string>& folders, const std::string& instance,
                                               const std::string& wmClass) {
  std::vector<std::string> wanted;
  for (const std::string& name : {instance, wmClass}) {
    if (!name.empty()) wanted.push_back(Lower(name));
  }
  if (wanted.empty()) return std::nullopt;
  std::optional<DesktopEntry> byFileName;
  for (const std::string& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    while (dirent* item = ::readdir(dir)) {
      const std::string file = item->d_name;
      if (!EndsWith(file, ".desktop")) continue;
      const std::string id = Lower(file.substr(0, file.size() - 8));
      const bool idMatches = std::find(wanted.begin(), wanted.end(), id) != wanted.end();
      std::optional<DesktopEntry> entry = ReadDesktopEntry(folder + "/" + file);
      if (!entry) continue;
      if (!entry->startupWmClass.empty() &&
          std::find(wanted.begin(), wanted.end(), Lower(entry->startupWmClass)) != wanted.end()) {
        ::closedir(dir);
        return entry;
      }
      if (idMatches && !byFileName) byFileName = std::move(entry);
    }
    ::closedir(dir);
  }
  return byFileName;
}

}  // namespace kestov
