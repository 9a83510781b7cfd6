// The filter bar on the window's tool bar: boxes that hide packet kinds and the device address
// and endpoint fields, emitting the settings they make up whenever they take effect.
#pragma once

#include "filterreplay.h"

#include <QObject>

class QCheckBox;
class QLineEdit;
class QToolBar;
class QWidget;

class FilterBar : public QObject
{
    Q_OBJECT

public:
    // Adds its labels, boxes and fields to the end of bar; the widgets belong to owner.
    FilterBar(QToolBar* bar, QWidget* owner);

    // What the boxes and fields say now.
    FilterSettings settings() const;
    // Whether either field narrows the views to a device or an endpoint.
    bool narrowed() const;
    // Shows only the traffic of a device address (the endpoint field stays as it is), then
    // emits the settings.
    void showDevice(int address);
    // Shows only the traffic of one endpoint of a device (endpoint < 0: every endpoint of
    // it), then emits the settings.
    void showEndpoint(int address, int endpoint);

signals:
    // A box was toggled, Return was pressed in a field, or a field was emptied; also after
    // showDevice and showEndpoint.
    void settingsChanged(const FilterSettings& settings);

private:
    void emitSettings();

    QCheckBox* boxes[sizeof kFilterBoxBits] = {};
    QLineEdit* address = nullptr;
    QLineEdit* endpoint = nullptr;
};
