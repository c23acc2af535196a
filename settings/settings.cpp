#include "settings/settings.h"

#include "core/exception.h"
#include "core/idnametable.h"
#include "core/logging.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QRandomGenerator>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* const settingsListText =
    "UDPTX_UI_DestinationHost, UDPTX_UI_DestinationPort, UDPRX_MeasurementsIntervalSecs, "
    "UDPRX_JitterHistogramBinSizeMcs, UDPRX_SaveToCsvFiles, UX_DontAskFeedback, "
    "TestManager_DisableConnection, TestManager_UserId, TestManager_Password, "
    "TestManager_UserDefinedAgentId,";

QMap<int, QByteArray> SettingsNames::namesById = BuildNamesById(settingsListText);
QMap<QByteArray, int> SettingsNames::idsByName = BuildIdsByName(settingsListText);

namespace {

// The store. Receiving threads read it while the GUI thread saves, and reads insert empty
// entries, so every access takes the lock. The lock is held only to copy values in or out;
// file I/O works on a snapshot outside it.
//
// Values go in and out only as detached copies, so no text or list of the store shares its
// reference-counted data with anything outside the lock. Qt's reference counts are sound, but
// the counting inside the (uninstrumented) Qt library is invisible to ThreadSanitizer, which then
// reports the final free of a shared text as a race with another thread's copy of it.
std::mutex settingsMutex;
QMap<int, QVariant> settings;

// Serialises whole file writes, so that a snapshot taken later is never overwritten on disk by
// one taken earlier. Taken before settingsMutex, never while holding it.
std::mutex settingsFileMutex;

// QCoreApplication::applicationFilePath() fills an unguarded cache on first use; it is only asked
// where the link to the running executable cannot be read.
std::mutex applicationPathMutex;

// The file a test named in place of the one beside the executable (SetSettingsFileNameForTests);
// empty: none. Guarded by applicationPathMutex.
QByteArray testSettingsPath;

// The settings file beside the executable, resolved at the first use (InitializeSettings, at
// start) and kept: once a package upgrade has renamed a new executable over the running one, the
// link to the running executable names the replaced file ("<path> (deleted)"), and a path read
// from it then would put the saves where the next start does not look. Guarded by
// applicationPathMutex.
QByteArray settingsPathBesideExecutable;

// The settings file's path as the bytes the system calls take. It comes from the link to the
// running executable itself: a path that is not valid in the locale's encoding (a folder named
// with Latin-1 bytes under a UTF-8 locale) does not survive a trip through QString, so the bytes
// are never decoded and encoded again on the way to open(2).
QByteArray SettingsFilePath()
{
    std::lock_guard<std::mutex> lock(applicationPathMutex);
    if (!testSettingsPath.isEmpty())
        return testSettingsPath;
    if (!settingsPathBesideExecutable.isEmpty())
        return settingsPathBesideExecutable;
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length > 0 && static_cast<std::size_t>(length) < buffer.size())
        settingsPathBesideExecutable = QByteArray(buffer.data(), static_cast<int>(length)) + ".settings.xml";
    else
        settingsPathBesideExecutable = QFile::encodeName(QCoreApplication::applicationFilePath()) + ".settings.xml";
    return settingsPathBesideExecutable;
}

// Reads the whole of a settings file. Throws Exception for anything but a regular file: a FIFO
// put in its place would otherwise block the start until some writer came along.
// False when the file cannot be opened at all (missing, no permission, a directory).
bool ReadSettingsFile(const QByteArray& path, QByteArray* content)
{
    // O_NONBLOCK: opening a FIFO for reading waits for a writer without it.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(fd);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw Exception("Settings file is not a regular file");
    }
    content->clear();
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n > 0) {
            content->append(chunk, static_cast<int>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            throw Exception(QStringLiteral("Settings file cannot be read: ") +
                            QString::fromLocal8Bit(strerror(error)));
        }
    }
    ::close(fd);
    return true;
}

bool WriteAll(int fd, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done,
                                  static_cast<std::size_t>(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

QByteArray DirectoryOf(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

// The file that a save really replaces: a symbolic link's target, so that the link stays.
QByteArray ResolveTarget(const QByteArray& path)
{
    struct stat link = {};
    if (::lstat(path.constData(), &link) != 0 || !S_ISLNK(link.st_mode))
        return path;
    if (char* real = ::realpath(path.constData(), nullptr)) {
        const QByteArray resolved(real);
        std::free(real);
        return resolved;
    }
    // A link to a file that does not exist yet: the file is made where the link points.
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink(path.constData(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        return path;
    const QByteArray target(buffer.data(), static_cast<int>(length));
    return target.startsWith('/') ? target : DirectoryOf(path) + '/' + target;
}

// A new file beside the target under a short name of its own: the target's name may already be
// as long as a file name can be, so nothing is appended to it. -1 when none can be made (a
// folder the user may not write in, a read-only mount).
int CreateTemporaryBeside(const QByteArray& target, QByteArray* temporaryPath)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const QByteArray directory = DirectoryOf(target);
    for (int attempt = 0; attempt < 64; ++attempt) {
        QByteArray name = directory + "/.settings.";
        for (int i = 0; i < 6; ++i)
            name += alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))];
        // 0666 less the umask, as a file that open(2) creates; an existing file's mode is
        // copied onto it before it takes that file's place.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temporaryPath = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Writes the document to a temporary file and renames it over the target, so the target is at
// every moment either the old document or the new one.
enum class ReplaceResult { Replaced, Failed, NoTemporaryFile };

ReplaceResult ReplaceThroughTemporaryFile(const QByteArray& target, const QByteArray& document,
                                          const struct stat* existing)
{
    QByteArray temporaryPath;
    const int fd = CreateTemporaryBeside(target, &temporaryPath);
    if (fd < 0)
        return ReplaceResult::NoTemporaryFile;
    // A short write (disk full, file size limit) or a failed fsync leaves the old file in place.
    bool ok = WriteAll(fd, document);
    if (ok && existing != nullptr)
        ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporaryPath.constData(), target.constData()) == 0;
    if (!ok) {
        ::unlink(temporaryPath.constData());
        return ReplaceResult::Failed;
    }
    // The rename itself reaches the disk with the folder's metadata.
    const int directory =
        ::open(DirectoryOf(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return ReplaceResult::Replaced;
}

// Rewrites the target where it is, for a folder in which no new file can be made (an install
// folder the user may not write in, beside a settings file set up for the user). The new text
// is written over the old from the start and the file then cut to its length, so the file is
// never empty in between; should the write fail part-way, the old text is put back.
bool RewriteInPlace(const QByteArray& target, const QByteArray& document)
{
    bool canRestore = true;
    int fd = ::open(target.constData(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES) {
        canRestore = false;
        fd = ::open(target.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return false;
    }
    QByteArray old;
    if (canRestore) {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n > 0)
                old.append(chunk, static_cast<int>(n));
            else if (n == 0)
                break;
            else if (errno != EINTR) {
                canRestore = false;
                break;
            }
        }
    }
    bool ok = ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, document) &&
              ::ftruncate(fd, document.size()) == 0 && ::fsync(fd) == 0;
    if (!ok && canRestore && ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, old))
        static_cast<void>(::ftruncate(fd, old.size()) == 0 && ::fsync(fd) == 0);
    ok = (::close(fd) == 0) && ok;
    return ok;
}

// Puts the document in place of the settings file. False when it could not; the old file is
// then as it was.
bool StoreDocument(const QByteArray& path, const QByteArray& document)
{
    const QByteArray target = ResolveTarget(path);
    struct stat existing = {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && (!S_ISREG(existing.st_mode) || ::access(target.constData(), W_OK) != 0))
        return false; // a directory or FIFO in its place, or a file the user made read-only
    switch (ReplaceThroughTemporaryFile(target, document, exists ? &existing : nullptr)) {
    case ReplaceResult::Replaced:
        return true;
    case ReplaceResult::Failed:
        return false;
    case ReplaceResult::NoTemporaryFile:
        break;
    }
    return RewriteInPlace(target, document);
}

// The types written as plain text: Bool, Int, UInt, LongLong, ULongLong, Double (meta-type ids
// 1 to 6) and QString (10). Everything else, an empty entry included, goes through QDataStream.
bool IsTextType(int typeId)
{
    return (typeId >= QMetaType::Bool && typeId <= QMetaType::Double) ||
           typeId == QMetaType::QString;
}

QString DetachedText(const QString& text)
{
    return QString(text.unicode(), text.size());
}

// A copy that shares no data with the original.
QVariant DetachedCopy(const QVariant& value)
{
    const int typeId = value.userType();
    if (!value.isValid() || (typeId >= QMetaType::Bool && typeId <= QMetaType::Double))
        return value; // held inside the QVariant itself
    if (typeId == QMetaType::QString)
        return QVariant(DetachedText(value.toString()));
    // Lists, byte arrays and the like: rebuilt through the same serialisation as the file.
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << value;
        if (out.status() != QDataStream::Ok)
            return value;
    }
    QDataStream in(bytes);
    QVariant copy;
    in >> copy;
    return in.status() == QDataStream::Ok ? copy : value;
}

QMap<int, QVariant> DetachedSnapshot()
{
    QMap<int, QVariant> snapshot;
    std::lock_guard<std::mutex> lock(settingsMutex);
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        snapshot.insert(it.key(), DetachedCopy(it.value()));
    return snapshot;
}

// Stores the value and rewrites the file; with onlyIfChanged, a value equal to the stored one
// (QVariant equality, which converts between types) changes nothing.
void StoreValue(int id, const QVariant& value, bool onlyIfChanged)
{
    QVariant fresh = DetachedCopy(value);
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        QVariant& stored = settings[id];
        if (onlyIfChanged && stored == fresh)
            return;
        stored.swap(fresh);
    }
    SaveSettingsToFile();
}

// Only Qt Core's own plain types are read back: a hand-edited file could otherwise name a GUI type
// (a cursor or a pixmap, which need a GUI application and may allocate without bound) or a
// user type. Settings never hold either.
// Containers of variants are left out for the same reason: their elements could be such types.
bool IsCoreTypeId(quint32 typeId)
{
    switch (typeId) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantList:
    case QMetaType::QVariantHash:
    case QMetaType::QVariant:
        return false;
    default:
        return typeId <= QMetaType::LastCoreType;
    }
}

// A list's stream form gives its element count before its elements, and the reader reserves room
// for that many at once: a count of four thousand million in a few bytes of a hand-edited file
// would ask for tens of gigabytes. Every element of the lists below takes at least its own
// 32-bit length in the stream, so a count that the remaining bytes cannot hold is refused before
// anything is reserved.
void CheckListCountFits(const QString& name, quint32 typeId, const QByteArray& bytes)
{
    if (typeId != QMetaType::QStringList && typeId != QMetaType::QByteArrayList)
        return;
    // type id (4 bytes), null flag (1 byte), element count (4 bytes)
    constexpr int headerBytes = 9;
    constexpr quint64 minimumElementBytes = 4;
    if (bytes.size() < headerBytes)
        return; // too short to hold a count: the stream read fails on its own
    QDataStream stream(bytes);
    quint32 type = 0;
    qint8 isNull = 0;
    quint32 count = 0;
    stream >> type >> isNull >> count;
    const quint64 remaining = static_cast<quint64>(bytes.size() - headerBytes);
    if (stream.status() == QDataStream::Ok && count > remaining / minimumElementBytes)
        throw Exception(QStringLiteral("Error in settings XML file: setting %1 declares a list "
                                       "of %2 elements in %3 bytes")
                            .arg(name)
                            .arg(count)
                            .arg(remaining));
}

QVariant DecodeDataStreamHex(const QString& name, const QString& text)
{
    const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    QDataStream stream(bytes);
    quint32 typeId = 0;
    stream >> typeId; // a QVariant's stream form starts with its type id
    if (stream.status() != QDataStream::Ok || !IsCoreTypeId(typeId))
        return QVariant();
    CheckListCountFits(name, typeId, bytes);
    stream.device()->seek(0);
    QVariant value;
    try {
        stream >> value;
    } catch (const std::bad_alloc&) {
        throw Exception(QStringLiteral("Error in settings XML file: setting %1 does not fit "
                                       "in memory")
                            .arg(name));
    }
    // Truncated or corrupt data gives no value rather than a half-read one.
    if (stream.status() != QDataStream::Ok)
        return QVariant();
    return value;
}

QByteArray EncodeDataStreamHex(const QVariant& value)
{
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream << value;
    }
    return bytes.toHex();
}

QVariant DecodeValue(const QString& name, const QString& typeName, const QString& text)
{
    const int typeId = QVariant::nameToType(typeName.toLatin1().constData());
    if (IsTextType(typeId)) {
        QVariant converted(text);
        if (converted.convert(typeId))
            return converted;
        // Text that does not fit its type is kept as it is, so nothing typed is lost.
        return QVariant(text);
    }
    return DecodeDataStreamHex(name, text);
}

// The element text that stands for a value in the file.
QString ValueText(const QVariant& value)
{
    if (IsTextType(value.userType()))
        return value.toString();
    return QString::fromLatin1(EncodeDataStreamHex(value));
}

// True when the document, read back as the next start will read it, holds exactly the settings
// it was written from: every element with its name, type and text, and the loader accepts it.
// XML cannot carry every text (an unpaired UTF-16 surrogate, most control characters, a lone
// carriage return), and the writer does not refuse such text: it drops it or garbles the rest
// of its output. Such a document must not take the place of a good file.
bool DocumentReadsBack(const QByteArray& document, const QMap<QString, QVariant>& values)
{
    QByteArray copy = document;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    try {
        if (SettingsXmlProcedures::ImportSettingsFromXml(&buffer).keys() != values.keys())
            return false;
    } catch (const std::exception&) {
        return false;
    }

    QXmlStreamReader reader(document);
    auto expected = values.cbegin();
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QLatin1String("setting"))
            continue;
        if (expected == values.cend())
            return false;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (attributes.value(QLatin1String("name")) != expected.key() ||
            attributes.value(QLatin1String("type")) !=
                QString::fromLatin1(expected.value().typeName()))
            return false;
        QString text;
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::Characters)
            text = reader.text().toString();
        else if (token != QXmlStreamReader::EndElement)
            return false;
        if (text != ValueText(expected.value()))
            return false;
        ++expected;
    }
    return !reader.hasError() && expected == values.cend();
}

} // namespace

QString GetSettingsFileName()
{
    return QFile::decodeName(SettingsFilePath());
}

void SetSettingsFileNameForTests(const QString& fileName)
{
    std::lock_guard<std::mutex> lock(applicationPathMutex);
    testSettingsPath = QFile::encodeName(fileName);
}

void InitializeSettings()
{
    TRACE_SCOPE(ModuleSettings, TraceLevelRoutine);
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        settings.clear();
    }
    try {
        const QByteArray path = SettingsFilePath();
        TRACE_MESSAGE(ModuleSettings, TraceLevelRoutine,
                      QStringLiteral("loading settings from ") + QFile::decodeName(path));
        QByteArray content;
        if (!ReadSettingsFile(path, &content)) {
            TRACE_TEXT(ModuleSettings, TraceLevelError, "could not open settings file");
            return;
        }
        QMap<int, QVariant> loaded;
        {
            QBuffer file(&content);
            file.open(QIODevice::ReadOnly);
            const QMap<QString, QVariant> pairs =
                SettingsXmlProcedures::ImportSettingsFromXml(&file);
            for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
                const auto found = SettingsNames::idsByName.constFind(it.key().toUtf8());
                if (found != SettingsNames::idsByName.cend())
                    loaded.insert(found.value(), DetachedCopy(it.value()));
            }
        }
        // Applied in one step, and only when the whole file was read.
        std::lock_guard<std::mutex> lock(settingsMutex);
        settings.swap(loaded);
    } catch (const std::exception& e) {
        TRACE_MESSAGE(ModuleSettings, TraceLevelError,
                      QStringLiteral("can not read settings xml file: ") +
                          QString::fromLatin1(e.what()));
    }
}

// Both readers use the inserting lookup: an absent id gets an entry without value, which the
// next save writes with an empty type.
QString GetSettingsStringValue(int id)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return DetachedText(settings[id].toString());
}

int GetSettingsInt32Value(int id)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settings[id].toInt();
}

void SaveSettingsValue(int id, int value)
{
    StoreValue(id, QVariant(value), true);
}

void SaveSettingsValue(int id, QString value)
{
    StoreValue(id, QVariant(value), true);
}

void SaveSettingsValue(int id, QVariant value)
{
    StoreValue(id, value, false);
}

namespace {

void WriteStoreTo(const QByteArray& path)
{
    std::lock_guard<std::mutex> fileLock(settingsFileMutex);

    const QMap<int, QVariant> snapshot = DetachedSnapshot();
    // The name map sorts the entries by name. An id without a name (only a read of an id outside
    // the table creates one) could never be loaded again, so it is not written.
    QMap<QString, QVariant> byName;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        const auto name = SettingsNames::namesById.constFind(it.key());
        if (name != SettingsNames::namesById.cend())
            byName.insert(QString::fromLatin1(name.value()), it.value());
    }
    QByteArray document;
    {
        QBuffer buffer(&document);
        buffer.open(QIODevice::WriteOnly);
        SettingsXmlProcedures::ExportSettingsToXml(&buffer, byName);
    }

    // A document that would not read back as written is never stored: the old file, which the
    // next start can read, stays; the new values stay in the store for this run.
    if (!DocumentReadsBack(document, byName) || !StoreDocument(path, document))
        TRACE_TEXT(ModuleSettings, TraceLevelError, "could not open settings file to write");
}

} // namespace

void SaveSettingsToFile()
{
    TRACE_SCOPE(ModuleSettings, TraceLevelRoutine);
    const QByteArray path = SettingsFilePath();
    TRACE_MESSAGE(ModuleSettings, TraceLevelRoutine,
                  QStringLiteral("saving settings to ") + QFile::decodeName(path));
    WriteStoreTo(path);
}

void SaveSettingsToFile(const QString& fileName)
{
    TRACE_SCOPE(ModuleSettings, TraceLevelRoutine);
    TRACE_MESSAGE(ModuleSettings, TraceLevelRoutine,
                  QStringLiteral("saving settings to ") + fileName);
    WriteStoreTo(QFile::encodeName(fileName));
}

QMap<int, QVariant> GetSettingsSnapshot()
{
    return DetachedSnapshot();
}

QMap<QString, QVariant> SettingsXmlProcedures::ImportSettingsFromXml(QIODevice* device)
{
    if (device == nullptr || !device->isReadable())
        throw Exception("XML file is not readable");

    QXmlStreamReader reader(device);
    if (reader.readNext() != QXmlStreamReader::StartDocument)
        throw Exception("Invalid xml document format");

    QXmlStreamReader::TokenType token = reader.readNext();
    while (token != QXmlStreamReader::StartElement && !reader.atEnd() && !reader.hasError())
        token = reader.readNext();
    if (token != QXmlStreamReader::StartElement)
        throw Exception("Empty settings xml document");
    if (reader.name() != QLatin1String("settings"))
        throw Exception("Unknown settings XML root element");

    QMap<QString, QVariant> result;
    token = reader.readNext();
    while (!reader.atEnd() && !reader.hasError()) {
        if (token == QXmlStreamReader::StartElement && reader.name() == QLatin1String("setting")) {
            const QXmlStreamAttributes attributes = reader.attributes();
            const QString name = attributes.value(QLatin1String("name")).toString();
            const QString type = attributes.value(QLatin1String("type")).toString();
            token = reader.readNext();
            if (token == QXmlStreamReader::Characters) {
                result.insert(name, DecodeValue(name, type, reader.text().toString()));
            } else if (token == QXmlStreamReader::EndElement) {
                result.insert(name, DecodeValue(name, type, QString()));
            } else {
                // A child element, comment or anything else first: the element is dropped, and
                // the token just read is looked at by the loop (it may be another setting).
                continue;
            }
        }
        token = reader.readNext();
    }
    if (reader.hasError())
        throw Exception(QStringLiteral("Error in settings XML file: ") + reader.errorString());
    return result;
}

void SettingsXmlProcedures::ExportSettingsToXml(QIODevice* device,
                                                const QMap<QString, QVariant>& values)
{
    QXmlStreamWriter writer(device);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("settings"));
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QVariant& value = it.value();
        writer.writeStartElement(QStringLiteral("setting"));
        writer.writeAttribute(QStringLiteral("name"), it.key());
        writer.writeAttribute(QStringLiteral("type"), QString::fromLatin1(value.typeName()));
        writer.writeCharacters(ValueText(value));
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
}
