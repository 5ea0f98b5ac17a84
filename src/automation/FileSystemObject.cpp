/*
 * Answers FileExists through the platform layer, matching the name without regard to case, and
 * raises an error for any other member.
 */
#include "automation/FileSystemObject.h"

#include "platform/FileSystem.h"

namespace automation
{
namespace
{

class FileSystemObject final : public Object
{
public:
    Value call(const QString &member, const QVariantList &args) override
    {
        if (sameMember(member, QStringLiteral("FileExists"))) {
            // Must come first: args.first() needs a non-empty list.
            expectArgs(member, args, 1);
            return QVariant(platform::fileExists(args.first().toString()));
        }
        throw unknownMember(member);
    }
};

} // namespace

ObjectPtr createFileSystemObject() { return std::make_unique<FileSystemObject>(); }

} // namespace automation
