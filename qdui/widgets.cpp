#include "qdui/widgets.h"

#include "qdlib/platform/atomic_file.h"
#include "qdui/handler.h"
#include "qdui/layout_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QBuffer>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace qd::ui {

namespace {

// QD_FIRST_WINDOW_EXIT=1 (scripts/bench.sh's start-up figure): the first
// top-level window to be painted prints the wall clock (CLOCK_REALTIME) and
// its class, and the process ends at once. Set up as the application
// object is made, so every program of this library has it without code of
// its own; unset, nothing is installed.
class FirstWindowProbe final : public QObject {
  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || !watched->isWidgetType()) return false;
        auto* w = static_cast<QWidget*>(watched);
        if (!w->isWindow()) return false;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::printf("first window %s at %lld.%09ld\n", w->metaObject()->className(),
                    static_cast<long long>(now.tv_sec), now.tv_nsec);
        std::fflush(stdout);
        std::_Exit(0);
    }
};

void InstallFirstWindowProbe() {
    const char* want = std::getenv("QD_FIRST_WINDOW_EXIT");
    if (want == nullptr || *want == 0 || *want == '0') return;
    qApp->installEventFilter(new FirstWindowProbe);
}
Q_COREAPP_STARTUP_FUNCTION(InstallFirstWindowProbe)

// AfterFirstPaint's hook: a child of the window, gone once the work ran.
class FirstPaintHook final : public QObject {
  public:
    FirstPaintHook(QWidget* window, std::function<void()> work, int fallbackMs)
        : QObject(window), work_(std::move(work)) {
        window->installEventFilter(this);
        QTimer::singleShot(std::max(fallbackMs, 0), this, [this] { Fire(); });
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Queued: the work runs after the paint has reached the screen.
        if (event->type() == QEvent::Paint && work_)
            QMetaObject::invokeMethod(this, [this] { Fire(); }, Qt::QueuedConnection);
        return false;
    }

  private:
    void Fire() {
        if (!work_) return;
        const std::function<void()> work = std::move(work_);
        work_ = nullptr;
        deleteLater();
        work();
    }
    std::function<void()> work_;
};

} // namespace

void AfterFirstPaint(QWidget* window, std::function<void()> work, int fallbackMs) {
    new FirstPaintHook(window, std::move(work), fallbackMs);
}

void QueueFirstShowHandler(QWidget* window, bool& shown, bool& pending, std::function<void()> handler) {
    if (shown) return;
    shown = true;
    pending = true;
    QMetaObject::invokeMethod(
        window,
        [window, &pending, handler = std::move(handler)] {
            if (pending) RunHandler(window, handler);
        },
        Qt::QueuedConnection);
}

void GeneralFormShow(QWidget* form) {
    QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect s = screen->geometry();
    form->move((s.width() - form->width()) / 2, (s.height() - form->height()) / 2);
}

LabeledEdit::LabeledEdit(const QString& caption, QWidget* parent, LabelPosition position)
    : QWidget(parent), label_(new QLabel(caption, this)), edit_(new QLineEdit(this)) {
    QBoxLayout* layout = position == LabelPosition::Above ? static_cast<QBoxLayout*>(new QVBoxLayout(this))
                                                          : static_cast<QBoxLayout*>(new QHBoxLayout(this));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(label_);
    layout->addWidget(edit_);
    label_->setBuddy(edit_);
    ShowTextFromStart(edit_);
    connect(edit_, &QLineEdit::textChanged, this, &LabeledEdit::textChanged);
}

RadioGroup::RadioGroup(const QString& caption, QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
    group_->setExclusive(true);
    new QGridLayout(this);
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) { Q_EMIT itemClicked(id); });
    connect(group_, &QButtonGroup::idToggled, this, [this](int, bool) {
        const int now = ItemIndex();
        if (now != lastIndex_) {
            lastIndex_ = now;
            Q_EMIT itemIndexChanged(now);
        }
    });
}

void RadioGroup::SetItems(const QStringList& items, int columns) {
    for (QAbstractButton* b : group_->buttons()) {
        group_->removeButton(b);
        delete b;
    }
    lastIndex_ = -1;
    auto* grid = static_cast<QGridLayout*>(layout());
    const int cols = columns < 1 ? 1 : columns;
    const int rows = (static_cast<int>(items.size()) + cols - 1) / cols;
    for (int i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(items[i], this);
        b->setObjectName(objectName() + QStringLiteral("Item%1").arg(i));
        group_->addButton(b, i);
        // Column by column, as the design fills a multi-column group.
        grid->addWidget(b, rows ? i % rows : 0, rows ? i / rows : 0);
    }
}

QStringList RadioGroup::Items() const {
    QStringList out;
    for (int i = 0; i < Count(); ++i)
        out << group_->button(i)->text();
    return out;
}

int RadioGroup::Count() const {
    return static_cast<int>(group_->buttons().size());
}

QAbstractButton* RadioGroup::Button(int index) const {
    return group_->button(index);
}

int RadioGroup::ItemIndex() const {
    return group_->checkedId(); // -1 when none
}

void RadioGroup::SetItemIndex(int index) {
    if (index >= 0 && index < Count()) {
        group_->button(index)->setChecked(true);
        return;
    }
    // An exclusive group cannot uncheck its last button: lift the rule briefly.
    if (QAbstractButton* checked = group_->checkedButton()) {
        group_->setExclusive(false);
        checked->setChecked(false);
        group_->setExclusive(true);
    }
}

void SetItemIndexQuietly(QComboBox* combo, int index) {
    SetQuietly(combo, [index](QComboBox* c) { c->setCurrentIndex(index); });
}

void SetItemIndexQuietly(RadioGroup* group, int index) {
    SetQuietly(group, [index](RadioGroup* g) { g->SetItemIndex(index); });
}

void SetCheckedQuietly(QAbstractButton* button, bool checked) {
    SetQuietly(button, [checked](QAbstractButton* b) { b->setChecked(checked); });
}

void SetTextQuietly(QLineEdit* edit, const QString& text) {
    SetQuietly(edit, [&text](QLineEdit* e) {
        e->setText(text);
        // Its start, as a set that is not quiet shows it (ShowTextFromStart).
        if (!e->hasFocus()) e->setCursorPosition(0);
    });
}

void SetTextQuietly(LabeledEdit* edit, const QString& text) {
    // The inner edit raises the change; the outer one only forwards it.
    SetTextQuietly(edit->Edit(), text);
}

QColor FromBgr(uint32_t bgr) {
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

uint32_t ToBgr(const QColor& colour) {
    return static_cast<uint32_t>(colour.red()) | (static_cast<uint32_t>(colour.green()) << 8) |
           (static_cast<uint32_t>(colour.blue()) << 16);
}

void SetBackgroundBgr(QWidget* widget, uint32_t bgr) {
    QPalette p = widget->palette();
    p.setColor(widget->backgroundRole(), FromBgr(bgr));
    p.setColor(QPalette::Window, FromBgr(bgr));
    p.setColor(QPalette::Base, FromBgr(bgr));
    widget->setPalette(p);
    widget->setAutoFillBackground(true);
}

void SetTextColourBgr(QWidget* widget, uint32_t bgr) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, FromBgr(bgr));
    p.setColor(QPalette::Text, FromBgr(bgr));
    p.setColor(QPalette::ButtonText, FromBgr(bgr));
    widget->setPalette(p);
}

namespace {

double Luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableTextColour(const QColor& background) {
    const QColor black(Qt::black), white(Qt::white);
    return ContrastRatio(background, black) >= ContrastRatio(background, white) ? black : white;
}

PixelCount PixelCounts(const QImage& image, const QRect& rect) {
    PixelCount c;
    const QRect r = rect.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++c.count[image.pixel(x, y)];
    int seen = -1;
    for (auto it = c.count.cbegin(); it != c.count.cend(); ++it)
        if (it.value() > seen || (it.value() == seen && it.key() < c.most)) {
            seen = it.value();
            c.most = it.key();
        }
    return c;
}

void SetStatusColour(QWidget* widget, const QColor& background) {
    SetBackgroundBgr(widget, ToBgr(background));
    // Not the button text: the slot's buttons keep their own on their face.
    QPalette p = widget->palette();
    const QColor text = ReadableTextColour(background);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    widget->setPalette(p);
}

namespace {
constexpr char kReadableLocked[] = "qdReadableWhenDisabled";
} // namespace

void KeepTextWhenDisabled(QWidget* widget) {
    QPalette p = widget->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
        p.setColor(QPalette::Disabled, role, p.color(QPalette::Active, role));
    widget->setPalette(p);
    widget->setProperty(kReadableLocked, true);
}

namespace {

// The colour a widget's text stands on as its window draws it: the most
// common colour of the window's picture where the widget lies. A label's
// or a group title's background is its ancestors', which the style may
// shade (a group box is drawn darker inside than the window behind it, a
// group inside a group darker still), so the palette's window colour is
// not what the operator sees.
QColor BackgroundAsDrawn(QWidget* w) {
    QWidget* window = w->window();
    const QRect at(w->mapTo(window, QPoint(0, 0)), w->size());
    const QImage shot = window->grab(at).toImage();
    if (shot.isNull()) return w->palette().color(QPalette::Disabled, QPalette::Window);
    return QColor(PixelCounts(shot, shot.rect()).most);
}

void DimReadably(QWidget* widget, double least) {
    QPalette p = widget->palette();
    // What the text lies on: a push button's face (the button draws it);
    // for a label's or a group title's caption, the background as drawn
    // and its palette's (a group's items grey as far as its title).
    const bool onFace = qobject_cast<QPushButton*>(widget) != nullptr;
    const QColor face = p.color(QPalette::Disabled, onFace ? QPalette::Button : QPalette::Window);
    QList<QColor> grounds{face};
    if (!onFace) grounds << BackgroundAsDrawn(widget);
    const auto reads = [&](const QColor& c) {
        for (const QColor& g : grounds)
            if (ContrastRatio(c, g) < least) return false;
        return true;
    };
    for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
        const QColor text = p.color(QPalette::Active, role);
        // The colour a step of t takes from the text towards the face; the
        // largest step that still reads on every ground (found to 1/64).
        const auto mix = [&](double t) {
            return QColor::fromRgbF(static_cast<float>(text.redF() + t * (face.redF() - text.redF())),
                                    static_cast<float>(text.greenF() + t * (face.greenF() - text.greenF())),
                                    static_cast<float>(text.blueF() + t * (face.blueF() - text.blueF())));
        };
        double lo = 0, hi = 1;
        for (int i = 0; i < 6; ++i) {
            const double mid = (lo + hi) / 2;
            (reads(mix(mid)) ? lo : hi) = mid;
        }
        p.setColor(QPalette::Disabled, role, reads(mix(lo)) ? mix(lo) : text);
    }
    widget->setPalette(p);
}

// Greys the widget's text again each time it is locked, against what it
// then stands on (laid out, in its window's colours).
class DimsReadably final : public QObject {
  public:
    DimsReadably(QWidget* widget, double least) : QObject(widget), least_(least) { widget->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* w = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::EnabledChange && !w->isEnabled() && !busy_) {
            busy_ = true;
            DimReadably(w, least_);
            busy_ = false;
        }
        return false;
    }

  private:
    double least_;
    bool busy_ = false;
};

} // namespace

void DimTextReadablyWhenDisabled(QWidget* widget, double least) {
    DimReadably(widget, least);
    new DimsReadably(widget, least);
    widget->setProperty(kReadableLocked, true);
}

bool KeepsTextReadableWhenDisabled(const QWidget* widget) {
    return widget->property(kReadableLocked).toBool();
}

int EditWidthFor(const QLineEdit* edit, const QString& text) {
    // One line without a width, as the edit lays its text out.
    QTextLayout layout(text, edit->font());
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    const int textWidth = line.isValid() ? qRound(line.naturalTextWidth()) + 1 : 1;
    // What the frame and the style take around the contents.
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.rect = QRect(0, 0, 1000, 30);
    opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    const int frame = opt.rect.width() - edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit).width();
    const QMargins m = edit->textMargins();
    constexpr int kEditSideMargin = 2; // QLineEdit's own, on each side
    return textWidth + 2 * kEditSideMargin + m.left() + m.right() + frame;
}

int EditWidthForChars(const QLineEdit* edit, int count, const QString& sample) {
    if (count <= 0 || sample.isEmpty()) return EditWidthFor(edit, QString());
    QString text;
    while (text.size() < count)
        text += sample;
    text.truncate(count);
    return EditWidthFor(edit, text);
}

void FitEditToText(QLineEdit* edit, int mostWidth) {
    edit->setMinimumWidth(std::min(EditWidthFor(edit, edit->text()), mostWidth));
}

std::optional<QRect> DesktopArea(const QWidget* widget) {
    const QScreen* screen = widget ? widget->screen() : nullptr;
    if (!screen || QGuiApplication::platformName() == QLatin1String("offscreen")) return std::nullopt;
    return screen->availableGeometry();
}

void ShowTextFromStart(QLineEdit* edit) {
    QObject::connect(edit, &QLineEdit::cursorPositionChanged, edit, [edit](int, int now) {
        // What the operator (or a scanner) types moves the cursor on, with
        // or without the focus: setText clears the modified flag, typing sets it.
        if (now != 0 && !edit->hasFocus() && !edit->isModified()) edit->setCursorPosition(0);
    });
    if (!edit->hasFocus()) edit->setCursorPosition(0);
}

void ElidedLabel::SetText(const QString& text) {
    setText(text);
    setToolTip(text);
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect r = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
    style()->drawItemText(&painter, r, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

void SetLabelText(QLabel* label, const QString& text) {
    if (auto* elided = dynamic_cast<ElidedLabel*>(label))
        elided->SetText(text);
    else
        label->setText(text);
}

namespace {

// Keeps a caption enabled and shown as its control is.
class CaptionFollows final : public QObject {
  public:
    CaptionFollows(QWidget* control, QWidget* caption) : QObject(control), caption_(caption) {
        control->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* control = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::EnabledChange:
            caption_->setEnabled(control->isEnabled());
            break;
        case QEvent::ShowToParent:
        case QEvent::HideToParent:
            caption_->setVisible(!control->isHidden());
            break;
        default:
            break;
        }
        return false;
    }

  private:
    QWidget* caption_;
};

} // namespace

void CaptionOnLeft(QWidget* control, const QString& caption) {
    QWidget* parent = control ? control->parentWidget() : nullptr;
    auto* column = parent ? qobject_cast<QBoxLayout*>(parent->layout()) : nullptr;
    const int at = column ? column->indexOf(control) : -1;
    if (at < 0) return;
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(caption, row);
    label->setObjectName(control->objectName() + QStringLiteral("Label"));
    label->setBuddy(control);
    column->removeWidget(control);
    line->addWidget(label);
    line->addWidget(control, 1);
    column->insertWidget(at, row);
    label->setEnabled(control->isEnabled());
    label->setVisible(!control->isHidden());
    new CaptionFollows(control, label);
}

bool SaveWidgetPng(QWidget* widget, const QString& path, QString* error) {
    const QPixmap shot = widget->grab();
    if (shot.isNull()) {
        if (error) *error = QStringLiteral("nothing to render");
        return false;
    }
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !shot.save(&buffer, "PNG")) {
        if (error) *error = QStringLiteral("PNG encoding failed");
        return false;
    }
    // The atomic writer: a file marked read-only is not replaced, a kill
    // leaves the old picture or the new one.
    std::string why;
    if (!platform::ReplaceFileContents(path.toStdString(), std::string_view(png.constData(), static_cast<size_t>(png.size())), &why)) {
        if (error) *error = QString::fromStdString(why);
        return false;
    }
    return true;
}

} // namespace qd::ui
