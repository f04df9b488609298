/*
 * Makes the shared table on the first call, once even when threads race.
 */
#include "renditiontags.h"

BoundedTable<RenditionTags::Tag> &RenditionTags::table()
{
    static BoundedTable<Tag> tags(kMaxTags);
    return tags;
}
