// Process start-up lives here.
namespace velmora::app {}
