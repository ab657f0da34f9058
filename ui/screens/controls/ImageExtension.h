// Named images of the app. An image "name" is looked up as the resource
// ":/hux/images/<name>.png" (each screen library adds its images to the Qt resources under that
// prefix) and then as <name>.png in the app bundle's Resources folder. A null pixmap when absent.
//
// On a screen whose device pixel ratio is above 1, "<name>@2x.png" is read instead where it
// exists, with a device pixel ratio of 2, so the image keeps its logical size and stays sharp.
#pragma once

#include <QPixmap>
#include <QString>

namespace ravaviza::Extension {

// Cached by name (and scale) for the life of the process.
QPixmap imageWithName(const QString& name);
// Read afresh on every call.
QPixmap noSystemCacheImageWithName(const QString& name);
// <name>.<type> in <bundle>/Contents/Resources[/<extraPath>]; an empty bundle means the app's.
QPixmap imageWithName(const QString& name, const QString& type, const QString& bundle,
                      const QString& extraPath);

}  // namespace ravaviza::Extension
