// Display filter expressions: the lexer.
#include "displayfilternode.h"

#include <algorithm>

namespace displayfilter {

namespace {

// Cuts an expression into words, quoted strings and punctuation in one pass from left to right;
// white space only separates them. Each branch reads ahead from i and then moves i past what it
// took, so positions and lengths refer to the source text. The first mistake stops the pass
// through fail(), and the tokens found before it stay in the vector.
bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == '_' || c == '.';
}

bool fail(Error& error, int pos, int len, const QString& message)
{
    error.message = message;
    error.position = pos;
    error.length = std::max(1, len);
    return false;
}

}  // namespace

bool lexExpression(const QString& src, std::vector<Token>& tokens, Error& error)
{
    int i = 0;
    const int n = src.size();
    while (i < n) {
        const QChar c = src[i];
        if (c.isSpace()) {
            ++i;
            continue;
        }
        Token t;
        t.pos = i;
        if (isWordChar(c)) {
            int j = i;
            while (j < n && isWordChar(src[j]))
                ++j;
            t.type = Tok::Word;
            t.text = src.mid(i, j - i);
            t.len = j - i;
            i = j;
        } else if (c == '"') {
            int j = i + 1;
            QString s;
            bool closed = false;
            while (j < n) {
                // A backslash takes the next character as it is, so \" stays inside the string and
                // \n gives a plain n. A backslash that ends the expression is kept as text, and
                // the string then fails as unclosed.
                if (src[j] == '\\' && j + 1 < n) {
                    s += src[j + 1];
                    j += 2;
                    continue;
                }
                if (src[j] == '"') {
                    closed = true;
                    ++j;
                    break;
                }
                s += src[j++];
            }
            if (!closed)
                return fail(error, i, n - i, QStringLiteral("the text that starts here has no closing \""));
            t.type = Tok::String;
            t.text = s;
            // The length covers quotes and backslashes, unlike the text: "a\"b" has length 6 and a
            // text of 3 characters.
            t.len = j - i;
            i = j;
        } else {
            static const char* const kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
            t.type = Tok::Punct;
            t.len = 1;
            for (const char* two : kTwo) {
                if (i + 1 < n && c == two[0] && src[i + 1] == two[1])
                    t.len = 2;
            }
            t.text = src.mid(i, t.len);
            // The set holds =, & and | too, so that they pass this check and reach the messages
            // below, which name the right operator.
            if (t.len == 1 && !QStringLiteral("(){}[],:<>!-=&|").contains(c))
                return fail(error, i, 1, QStringLiteral("\"%1\" has no meaning here").arg(c));
            if (t.text == "=")
                return fail(error, i, 1, QStringLiteral("\"=\" is not an operator: use \"==\""));
            if (t.text == "&" || t.text == "|")
                return fail(error, i, 1, QStringLiteral("\"%1\" is not an operator: use \"%1%1\"").arg(c));
            i += t.len;
        }
        tokens.push_back(t);
    }
    Token end;
    end.pos = n;
    end.len = 1;
    tokens.push_back(end);
    return true;
}

}  // namespace displayfilter
