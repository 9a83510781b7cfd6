// The options form of an extcap interface: one field per option, of the option's type.
#pragma once

#include "extcap.h"

#include <QWidget>

#include <functional>
#include <vector>

class QFormLayout;

class ExtcapOptionsForm : public QWidget
{
    Q_OBJECT

public:
    explicit ExtcapOptionsForm(QWidget* parent = nullptr);

    // Builds the fields of an interface's options, filled with the values last used for it
    // (QSettings, passwords never) or else the options' defaults.
    void setInterface(const QString& program, const extcap::Interface& itf);
    // The values in the fields, by option call.
    extcap::Choices choices() const;
    // Keeps the values (all but passwords) for the next capture on this interface.
    void remember() const;
    const std::vector<extcap::Arg>& args() const { return current_args; }

    // The settings key of an option's remembered value.
    static QString settingsKey(const QString& program, const QString& itf, const QString& call);

private:
    struct Field {
        extcap::Arg arg;
        QWidget* widget = nullptr;
        std::function<QString()> value;
    };
    QWidget* makeField(const extcap::Arg& arg, const QString& initial, std::function<QString()>* value);

    QFormLayout* form = nullptr;
    std::vector<Field> fields;
    std::vector<extcap::Arg> current_args;
    QString program_path;
    QString interface_name;
};
