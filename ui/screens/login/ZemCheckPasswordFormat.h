// The callout that shows the password rule beside a new-password field: a shadowed
// PasswordNotesBackgroundView holding the tip label. Its controller shows and places it.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <memory>

namespace Ui {
class ZemCheckPasswordFormat;
}

namespace ravaviza {

class ZemCheckPasswordFormat : public QWidget {
    Q_OBJECT
  public:
    explicit ZemCheckPasswordFormat(QWidget* parent = nullptr);
    ~ZemCheckPasswordFormat() override;

    QLabel* tipsLab() const;

    // Shows the callout in host, gap points below the field, with the given height, for as long
    // as the field has the keyboard: it goes when the focus moves on (Tab, or a click on the
    // field it covers, which the callout lets through).
    void showBelow(QWidget* host, QWidget* field, int gap, int height);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void viewDidLoad();
    std::unique_ptr<Ui::ZemCheckPasswordFormat> ui_;
    QPointer<QWidget> field_;
};

}  // namespace ravaviza
