#pragma once
// What the tray app's windows share: plain-text labels (names come from devices and must never
// be read as markup), the text styles, and the fixed-width column with its inset and spacing.

#include <string>

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace vx::WindowStyle {

enum class Text { title2, title3, headline, body, subheadline, caption };

/// Room on either side of a push button's text beyond what the platform style leaves.
constexpr int kButtonPadding = 4;

/// The app's style: the platform's, with push buttons whose text keeps clear of their border.
/// Set once on the application, before any window.
void styleApplication();

/// A plain-text label in `style`, wrapping; `secondary` greys it.
QLabel* label(Text style, const QString& text = {}, bool secondary = false,
              QWidget* parent = nullptr);
/// The window's column: leading alignment, spacing 14, an inset of 24, a fixed `width`.
QVBoxLayout* column(QWidget* window, int width);
/// The daemon's QR text as a sharp picture of `side` points: every module keeps its 8 pixels
/// (no smoothing), so a dense code stays readable where the screen has the pixels and when
/// grabbed. Null when the text cannot be drawn.
QPixmap qrCode(const std::string& text, int side);
/// A line in orange with the warning sign before `text`.
QLabel* warning(const QString& text, bool wrap, QWidget* parent);
/// Gives every shown wrapping label and switch of `window` at least the height its text needs at
/// the width it gets: a layout of fixed size otherwise guesses a wider one and cuts lines off.
void fitWrapped(QWidget* window);
/// Text of the daemon's or the model's (UTF-8) as Qt holds it.
QString q(const std::string& text);
/// Sets a label's text only when it changed, so that nothing repaints or lays out without cause.
void setText(QLabel* label, const QString& text);
/// `text` with every word wider than `width` in `font` shortened to fit, "…" at its cut and the
/// punctuation that ended it kept: a label wraps only between words, and a device name with no
/// break in it would run past the window's edge and take the rest of its line ("name: how it
/// ended") with it.
QString fitWords(const QString& text, const QFont& font, int width);
/// Gives `widget` the monospaced face of its size (codes and identifiers read column by column).
void monospace(QWidget* widget);
/// A thin busy bar with no value and no text.
QProgressBar* spinner(QWidget* parent);
/// A row with `leading` at its start and `trailing` at its end, as a window's buttons stand.
QHBoxLayout* apart(QWidget* leading, QWidget* trailing);
/// Centred on its screen (there may be no window manager to place it).
void centre(QWidget* window);
/// From now on `window` stays inside its screen's free area, frame included: as its content
/// grows or shrinks it keeps its middle where it was, and moves in from any edge it would cross.
void keepOnScreen(QWidget* window);
/// From now on `window` grows and shrinks at its bottom edge only (its top stays where it is, as
/// long as the screen has room), instead of keeping its middle.
void growDown(QWidget* window);
/// Where a window whose frame is `frame` goes so that it stays inside `area`.
QPoint insideArea(const QRect& frame, const QRect& area);
/// Shows, raises and centres a window the first time, brings it forward afterwards.
void present(QWidget* window);

} // namespace vx::WindowStyle
