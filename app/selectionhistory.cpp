// The history of selections: a list of places with the one gone back to marked.
#include "selectionhistory.h"

#include <QAction>

SelectionHistory::SelectionHistory(QObject* parent) : QObject(parent)
{
    setObjectName(QStringLiteral("selectionHistory"));
    back = new QAction(QStringLiteral("Back"), this);
    back->setObjectName(QStringLiteral("action_back"));
    back->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Left));
    forward = new QAction(QStringLiteral("Forward"), this);
    forward->setObjectName(QStringLiteral("action_forward"));
    forward->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Right));
    connect(back, &QAction::triggered, this, [this] { move(-1); });
    connect(forward, &QAction::triggered, this, [this] { move(1); });
    updateActions();
}

void SelectionHistory::record(QWidget* view, const QModelIndex& index)
{
    if (at >= 0 && places[size_t(at)].view == view && places[size_t(at)].index == index)
        return;
    // Cuts off the places forward of the current one: with A B C D and at on B, recording E leaves
    // A B E. When at is -1 this empties the list.
    places.resize(size_t(at) + 1);
    places.push_back({view, QPersistentModelIndex(index)});
    if (places.size() > kPlaces)
        places.erase(places.begin());
    at = int(places.size()) - 1;
    updateActions();
}

void SelectionHistory::clear()
{
    places.clear();
    at = -1;
    updateActions();
}

void SelectionHistory::move(int step)
{
    for (int next = at + step; next >= 0 && next < int(places.size()); next += step) {
        const Place& place = places[size_t(next)];
        if (!place.index.isValid())
            continue;
        // Set before the signal, so that a receiver which records this place while selecting it
        // meets the check in record() and the forward places survive.
        at = next;
        updateActions();
        emit placeChosen(place.view, place.index);
        return;
    }
    updateActions();
}

void SelectionHistory::updateActions()
{
    // Counts places without checking their rows, so an action can be enabled although move() then
    // finds only removed rows and leaves at where it was.
    back->setEnabled(at > 0);
    forward->setEnabled(at + 1 < int(places.size()));
}
