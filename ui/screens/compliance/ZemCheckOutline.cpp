#include "ZemCheckOutline.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <mutex>

namespace ravaviza {

namespace {

class OutlineAccessible : public QAccessibleWidget {
  public:
    explicit OutlineAccessible(ZemCheckOutline* outline) : QAccessibleWidget(outline, QAccessible::Tree) {}

    int childCount() const override { return static_cast<int>(rows().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> all = rows();
        return index >= 0 && index < all.size() ? QAccessible::queryAccessibleInterface(all[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        return static_cast<int>(rows().indexOf(qobject_cast<QWidget*>(child->object())));
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (QWidget* row : rows()) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(row);
            if (a && a->rect().contains(x, y)) return a;
        }
        return nullptr;
    }

  private:
    QList<QWidget*> rows() const {
        const auto* outline = static_cast<const ZemCheckOutline*>(widget());
        return outline ? outline->rowWidgets() : QList<QWidget*>{};
    }
};

QAccessibleInterface* outlineFactory(const QString& className, QObject* object) {
    if (className == QLatin1StringView(ZemCheckOutline::staticMetaObject.className()))
        if (auto* outline = qobject_cast<ZemCheckOutline*>(object)) return new OutlineAccessible(outline);
    return nullptr;
}

void collect(const QTreeWidget* tree, QTreeWidgetItem* item, QList<QWidget*>& out) {
    if (QWidget* w = tree->itemWidget(item, 0); w && !item->isHidden()) out.push_back(w);
    for (int i = 0; i < item->childCount(); ++i) collect(tree, item->child(i), out);
}

}  // namespace

ZemCheckOutline::ZemCheckOutline(QWidget* parent) : QTreeWidget(parent) {
    // Before the outline's first accessible interface is made: it is kept for the outline's life.
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(outlineFactory); });
}

QList<QWidget*> ZemCheckOutline::rowWidgets() const {
    QList<QWidget*> rows;
    for (int i = 0; i < topLevelItemCount(); ++i) collect(this, topLevelItem(i), rows);
    return rows;
}

}  // namespace ravaviza
