// The compliance screen's check outline. Its rows show widgets of their own (a category's header,
// a check's cell with its repair button), which an item view's accessible table leaves out: a
// screen reader sees the outline as a tree whose children are those row widgets, in row order,
// with their texts and buttons. Promote a QTreeWidget in a .ui file (header
// "ui/screens/compliance/ZemCheckOutline.h").
#pragma once

#include <QList>
#include <QTreeWidget>

namespace ravaviza {

class ZemCheckOutline : public QTreeWidget {
    Q_OBJECT

  public:
    explicit ZemCheckOutline(QWidget* parent = nullptr);

    // The rows' widgets, in row order (a category, then its checks).
    QList<QWidget*> rowWidgets() const;
};

}  // namespace ravaviza
