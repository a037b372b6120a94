# import psdfilter.pillow registers the plugin with Pillow.
from typing import Any

class PsdfilterImageFile:  # a PIL.ImageFile.ImageFile (Pillow has no types here)
    format: str
    format_description: str
    def draft(self, mode: Any, size: Any) -> Any: ...
    def load(self) -> Any: ...
