// Class hierarchy shared by the files of the RTTI test.
#pragma once
struct shape {
  virtual ~shape();
  virtual const char *kind() const = 0;
};
struct circle : shape {
  const char *kind() const override;
};
struct square : shape {
  const char *kind() const override;
};
shape *make_shape(int which);
