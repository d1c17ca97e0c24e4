/*
 * Builds each security preset by passing the base class the attributes of one platform helper; of
 * the presets made with EveryLocalUser, just COkvSecattrLocal passes true.
 */
#include "common/attributes.h"

namespace okvlib {

COkvSecattrAdmin::COkvSecattrAdmin() : COkvSecattr(platform::AdministratorOnly()) {}

COkvSecattrEveryoneLI::COkvSecattrEveryoneLI() : COkvSecattr(platform::EveryLocalUser(false)) {}

COkvSecattrLocal::COkvSecattrLocal() : COkvSecattr(platform::EveryLocalUser(true)) {}

COkvSecattrLocalLI::COkvSecattrLocalLI() : COkvSecattr(platform::EveryLocalUser(false)) {}

COkvSecattrNullDacl::COkvSecattrNullDacl() : COkvSecattr(platform::EveryLocalUser(false)) {}

}  // namespace okvlib
