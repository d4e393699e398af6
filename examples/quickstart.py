"""A first look at quarn: the module's public names."""

import quarn

print("quarn exports:", ", ".join(quarn.__all__))
