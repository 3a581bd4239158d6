#include "platform/win32/drive_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cctype>

bool IsDrivePath(const std::string& name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

std::string DriveFolder(char letter) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const char lower = char(std::tolower(static_cast<unsigned char>(letter)));
  return QDir(data).filePath(QString("lumipic/drives/%1").arg(QChar(lower))).toStdString();
}

std::optional<std::string> MapDrivePath(const std::string& name) {
  if (!IsDrivePath(name)) return name.empty() ? std::nullopt : std::optional<std::string>(name);
  // The rest of the name, split at either kind of slash; every part must be a plain name.
  QStringList parts;
  for (const QString& part :
       QString::fromLocal8Bit(name.c_str() + 2).split(QRegularExpression(R"([\\/])"))) {
    if (part.isEmpty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts << part;
  }
  if (parts.isEmpty()) return std::nullopt;
  const QString root = QString::fromStdString(DriveFolder(name[0]));
  const QString fileName = parts.takeLast();
  QDir folder(root);
  const QString parent = parts.isEmpty() ? root : folder.filePath(parts.join('/'));
  if (!QDir().mkpath(parent)) return std::nullopt;
  // Links inside the folder must not lead out of it.
  const QString realRoot = QFileInfo(root).canonicalFilePath();
  const QString realParent = QFileInfo(parent).canonicalFilePath();
  if (realRoot.isEmpty() || (realParent != realRoot && !realParent.startsWith(realRoot + '/'))) {
    return std::nullopt;
  }
  const QFileInfo target(QDir(realParent).filePath(fileName));
  if (target.isSymLink()) {
    const QString resolved = target.canonicalFilePath();
    if (!resolved.isEmpty() && !resolved.startsWith(realRoot + '/')) return std::nullopt;
    if (resolved.isEmpty()) return std::nullopt;  // a dangling link could point anywhere
  }
  return target.filePath().toStdString();
}
