// The history of selections in the window's views, with Back (Alt+Left) and Forward
// (Alt+Right) along it.
#pragma once

#include <QObject>
#include <QPersistentModelIndex>

#include <vector>

class QAction;
class QModelIndex;
class QWidget;

class SelectionHistory : public QObject
{
    Q_OBJECT

public:
    // Keeps at most this many places; the oldest go first.
    static constexpr size_t kPlaces = 1000;

    explicit SelectionHistory(QObject* parent);

    // Not in any menu or window yet: whoever shows them adds them.
    QAction* backAction() const { return back; }
    QAction* forwardAction() const { return forward; }

    // A place the user chose becomes the newest, after the one gone back to (the places
    // forward of it are dropped). The current place chosen again is not recorded twice.
    void record(QWidget* view, const QModelIndex& index);
    // Forgets every place (the rows they pointed to are gone or rebuilt).
    void clear();
    // Moves step places along, passing over places whose rows were removed; chooses nothing
    // when no place is left in that direction.
    void move(int step);

signals:
    // Back or Forward came to a place; whoever owns view selects index in it.
    void placeChosen(QWidget* view, const QModelIndex& index);

private:
    void updateActions();

    struct Place {
        QWidget* view;
        QPersistentModelIndex index;
    };
    std::vector<Place> places;
    int at = -1;
    QAction* back = nullptr;
    QAction* forward = nullptr;
};
