// One row of the navigation list: the tool's name; a click runs tapBlock. The row turns light
// blue (0xE5EBF4) while the pointer is over it.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace Ui {
class HuxNavigationCellView;
}

namespace ravaviza {

class HuxNavigationCellView : public QWidget {
    Q_OBJECT
  public:
    explicit HuxNavigationCellView(QWidget* parent = nullptr);
    ~HuxNavigationCellView() override;

    QLabel* titleLb() const;
    // The row's button: the pointer's and the keyboard's way to tap the row.
    QPushButton* tapButton() const;
    void setTapBlock(std::function<void()> block) { tapBlock_ = std::move(block); }
    // The row's click: runs tapBlock when one is set.
    void tabClickBtn();
    void mouseEntered();
    void mouseExited();
    // The row's background now.
    QColor backgroundColor() const;

  signals:
    // The row took the keyboard focus.
    void focused();

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void setBackground(const QColor& color);

    std::unique_ptr<Ui::HuxNavigationCellView> ui_;
    std::function<void()> tapBlock_;
};

}  // namespace ravaviza
