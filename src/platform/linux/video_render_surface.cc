#include "platform/linux/video_render_surface.h"

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_own_connection.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#endif

namespace orvan::internal {
namespace {

constexpr int kGlMajor = 3;
constexpr int kGlMinor = 3;
// OpenGL 3.3, core profile.
constexpr int kContextAttributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                                      kGlMajor,
                                      GLX_CONTEXT_MINOR_VERSION_ARB,
                                      kGlMinor,
                                      GLX_CONTEXT_PROFILE_MASK_ARB,
                                      GLX_CONTEXT_CORE_PROFILE_BIT_ARB,
                                      None};

// Mesa's CPU rasterisers, as they name themselves.
constexpr const char* kSoftwareRasterizerNames[] = {"llvmpipe", "softpipe", "swrast"};

constexpr const char* kVertexShader = R"(#version 330 core
layout(location = 0) in vec4 aVertex;
out vec2 vTexCoord;
void main() {
  gl_Position = vec4(aVertex.xy, 0.0, 1.0);
  vTexCoord = aVertex.zw;
}
)";

// 10-bit samples arrive in the high bits of 16-bit normalised values, so the
// same matrix and offsets serve 8- and 10-bit input.
constexpr const char* kYuvFragmentShader = R"(#version 330 core
in vec2 vTexCoord;
out vec4 fragColor;
uniform sampler2D uLuma;
uniform sampler2D uChroma;
uniform mat3 uMatrix;
uniform vec3 uOffset;
void main() {
  vec3 yuv = vec3(texture(uLuma, vTexCoord).r, texture(uChroma, vTexCoord).rg) - uOffset;
  fragColor = vec4(clamp(uMatrix * yuv, 0.0, 1.0), 1.0);
}
)";

// Cb and Cr in planes of their own (8-bit 4:2:0 as software decoders give it).
constexpr const char* kPlanarYuvFragmentShader = R"(#version 330 core
in vec2 vTexCoord;
out vec4 fragColor;
uniform sampler2D uLuma;
uniform sampler2D uCb;
uniform sampler2D uCr;
uniform mat3 uMatrix;
uniform vec3 uOffset;
void main() {
  vec3 yuv = vec3(texture(uLuma, vTexCoord).r, texture(uCb, vTexCoord).r, texture(uCr, vTexCoord).r) - uOffset;
  fragColor = vec4(clamp(uMatrix * yuv, 0.0, 1.0), 1.0);
}
)";

constexpr const char* kRgbFragmentShader = R"(#version 330 core
in vec2 vTexCoord;
out vec4 fragColor;
uniform sampler2D uRgb;
void main() {
  fragColor = vec4(texture(uRgb, vTexCoord).rgb, 1.0);
}
)";

struct TextureFormat {
  GLint internalFormat;
  GLenum format;
  GLenum type;
  int bytesPerSample;
};

TextureFormat TextureFormatOf(PlaneFormat format) {
  switch (format) {
    case PlaneFormat::kR8:
      return {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1};
    case PlaneFormat::kRG8:
      return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2};
    case PlaneFormat::kR16:
      return {GL_R16, GL_RED, GL_UNSIGNED_SHORT, 2};
    case PlaneFormat::kRG16:
      return {GL_RG16, GL_RG, GL_UNSIGNED_SHORT, 4};
    case PlaneFormat::kRGBA8:
      return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4};
    case PlaneFormat::kBGRA8:
      return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 4};
  }
  return {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1};
}

GLuint CompileShader(GLenum kind, const char* source, std::string* error) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  char log[1024] = {0};
  glGetShaderInfoLog(shader, sizeof log, nullptr, log);
  *error = log[0] != 0 ? log : "?";
  glDeleteShader(shader);
  return 0;
}

GLuint LinkProgram(GLuint vertex, GLuint fragment, std::string* error) {
  GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok == GL_TRUE) return program;
  char log[1024] = {0};
  glGetProgramInfoLog(program, sizeof log, nullptr, log);
  *error = log[0] != 0 ? log : "?";
  glDeleteProgram(program);
  return 0;
}

PFNGLXCREATECONTEXTATTRIBSARBPROC CreateContextAttribs() {
  static const auto create = reinterpret_cast<PFNGLXCREATECONTEXTATTRIBSARBPROC>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
  return create;
}

// A YUV program and where its conversion uniforms are.
struct YuvProgram {
  GLuint program = 0;
  GLint matrix = -1;
  GLint offset = -1;

  // `samplers` name the texture units 0, 1, ... in order.
  void bind(std::initializer_list<const char*> samplers) {
    glUseProgram(program);
    GLint unit = 0;
    for (const char* sampler : samplers) glUniform1i(glGetUniformLocation(program, sampler), unit++);
    matrix = glGetUniformLocation(program, "uMatrix");
    offset = glGetUniformLocation(program, "uOffset");
  }
};

void UseYuvProgram(const YuvProgram& program, const YuvToRgb& conversion) {
  glUseProgram(program.program);
  float matrix[9];
  for (int column = 0; column < 3; ++column) {
    for (int row = 0; row < 3; ++row) matrix[column * 3 + row] = conversion.columns[column][row];
  }
  glUniformMatrix3fv(program.matrix, 1, GL_FALSE, matrix);
  glUniform3fv(program.offset, 1, conversion.offset.data());
}

// libGLX unloads the GL driver with the last display that used it, and the
// driver's lifetime allocations then lose the only pointers to them: at exit
// LeakSanitizer reports them as leaked from an unknown module, which no
// suppression can name. Under AddressSanitizer the drivers loaded so far
// stay loaded for the life of the process. Nothing happens in other builds.
void KeepGlDriversLoadedUnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (path.find("/dri/") != std::string_view::npos && path.ends_with("_dri.so")) {
          static_cast<std::vector<std::string>*>(found)->emplace_back(path);
        }
        return 0;
      },
      &drivers);
  static std::mutex mutex;
  static std::set<std::string> kept;
  const std::lock_guard<std::mutex> lock(mutex);
  for (const std::string& driver : drivers) {
    if (kept.count(driver) == 0 && dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) {
      kept.insert(driver);
    }
  }
#endif
}

bool NamesSoftwareRasterizer(const std::string& renderer) {
  for (const char* name : kSoftwareRasterizerNames) {
    if (renderer.find(name) != std::string::npos) return true;
  }
  return false;
}

// Mesa answers without a context; other vendors' libraries (which do not
// offer the query) drive a GPU.
void DescribeRenderer(Display* x, GlxRenderer* found) {
  const int screen = DefaultScreen(x);
  const char* extensions = glXQueryExtensionsString(x, screen);
  if (extensions == nullptr || std::strstr(extensions, "GLX_MESA_query_renderer") == nullptr) return;
  const auto queryString = reinterpret_cast<PFNGLXQUERYRENDERERSTRINGMESAPROC>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXQueryRendererStringMESA")));
  const auto queryInteger = reinterpret_cast<PFNGLXQUERYRENDERERINTEGERMESAPROC>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXQueryRendererIntegerMESA")));
  if (queryString != nullptr) {
    const char* device = queryString(x, screen, 0, GLX_RENDERER_DEVICE_ID_MESA);
    if (device != nullptr) found->name = device;
  }
  unsigned int accelerated = 1;
  if (queryInteger != nullptr && queryInteger(x, screen, 0, GLX_RENDERER_ACCELERATED_MESA, &accelerated) == True) {
    found->softwareRasterizer = accelerated == 0;
  }
  found->softwareRasterizer = found->softwareRasterizer || NamesSoftwareRasterizer(found->name);
}

// A context of the kind the renderer makes, on a 1x1 pbuffer: whether it can
// be made, whether it is direct (an indirect one sends every call through the
// X server, which then draws) and what GL_RENDERER says. The calling thread's
// current context, if any, is current again afterwards.
void ProbeContext(Display* x, GlxRenderer* found) {
  if (CreateContextAttribs() == nullptr) return;
  TrapErrorsOf(x);
  const int wanted[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(x, DefaultScreen(x), wanted, &count);
  GLXContext context = count > 0 ? CreateContextAttribs()(x, configs[0], nullptr, True, kContextAttributes) : nullptr;
  XSync(x, False);
  if (context != nullptr) {
    found->context = true;
    found->direct = glXIsDirect(x, context) == True;
    Display* previousDisplay = glXGetCurrentDisplay();
    const GLXContext previous = glXGetCurrentContext();
    const GLXDrawable previousDraw = glXGetCurrentDrawable();
    const GLXDrawable previousRead = glXGetCurrentReadDrawable();
    const int size[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
    const GLXPbuffer pbuffer = glXCreatePbuffer(x, configs[0], size);
    if (pbuffer != 0 && glXMakeContextCurrent(x, pbuffer, pbuffer, context)) {
      const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      if (renderer != nullptr) found->name = renderer;
      if (previous != nullptr) {
        glXMakeContextCurrent(previousDisplay, previousDraw, previousRead, previous);
      } else {
        glXMakeContextCurrent(x, None, None, nullptr);
      }
    }
    if (pbuffer != 0) glXDestroyPbuffer(x, pbuffer);
    glXDestroyContext(x, context);
  }
  if (configs != nullptr) XFree(configs);
  XSync(x, False);
  StopTrappingErrorsOf(x);
}

}  // namespace

bool OpenGlOnX11Available() { return CreateContextAttribs() != nullptr; }

std::string DisplayNameOf(void* display) {
  return display != nullptr ? DisplayString(static_cast<Display*>(display)) : "";
}

GlxRenderer GlxRendererOfDisplay(void* display) {
  if (display == nullptr) return {};
  // On a connection of its own: loading the GL driver leaves state on the
  // connection it was asked on, and the application's is not ours.
  return GlxRendererOfDisplayNamed(DisplayString(static_cast<Display*>(display)));
}

GlxRenderer GlxRendererOfDisplayNamed(const char* name) {
  GlxRenderer found;
  Display* x = OpenX11Display(name);
  if (x == nullptr) return found;
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  if (XQueryExtension(x, "GLX", &opcode, &eventBase, &errorBase) == True) {
    found.offered = true;
    DescribeRenderer(x, &found);
    ProbeContext(x, &found);
    found.softwareRasterizer = found.softwareRasterizer || NamesSoftwareRasterizer(found.name);
    KeepGlDriversLoadedUnderSanitizer();
  }
  CloseX11Display(x);
  return found;
}

struct VideoRenderSurface::Native {
  Display* display = nullptr;
  Window parent = 0;
  Window child = 0;
  int screen = 0;
  Colormap colormap = 0;
  bool lost = false;
  bool swapped = false;
  GLXContext context = nullptr;
  YuvProgram yuv;        // luma and interleaved chroma
  YuvProgram planarYuv;  // luma, Cb and Cr
  GLuint rgbProgram = 0;
  GLuint vertexArray = 0;
  GLuint vertexBuffer = 0;
  static constexpr int kTextureCount = 3;
  GLuint textures[kTextureCount] = {0, 0, 0};
  struct Shape {
    int width = 0;
    int height = 0;
    GLint internalFormat = 0;
  } shapes[kTextureCount];

  ~Native() {
    if (context != nullptr) {
      // Deleting the context frees its programs, buffers and textures.
      glXMakeCurrent(display, None, nullptr);
      glXDestroyContext(display, context);
    }
    if (display == nullptr) return;
    if (child != 0 && !lost) XDestroyWindow(display, child);
    if (colormap != 0) XFreeColormap(display, colormap);
    XSync(display, False);
    StopTrappingErrorsOf(display);
    CloseX11Display(display);
  }

  bool createWindow(const XWindowAttributes& parentAttributes, GLXFBConfig* config, std::string* error) {
    int glxMajor = 0;
    int glxMinor = 0;
    if (!glXQueryVersion(display, &glxMajor, &glxMinor) || (glxMajor == 1 && glxMinor < 3)) {
      *error = "no GLX 1.3 on the display";
      return false;
    }
    const int wanted[] = {GLX_X_RENDERABLE, True,   GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                          GLX_RED_SIZE,     8,      GLX_GREEN_SIZE,    8,              GLX_BLUE_SIZE,   8,
                          GLX_DOUBLEBUFFER, True,   None};
    screen = XScreenNumberOfScreen(parentAttributes.screen);
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, screen, wanted, &count);
    // Prefer the parent's depth so that a screenshot of the parent shows the child too.
    XVisualInfo chosen{};
    bool found = false;
    for (int pass = 0; pass < 2 && !found; ++pass) {
      for (int i = 0; i < count && !found; ++i) {
        XVisualInfo* info = glXGetVisualFromFBConfig(display, configs[i]);
        if (info == nullptr) continue;
        if (pass == 1 || info->depth == parentAttributes.depth) {
          chosen = *info;
          *config = configs[i];
          found = true;
        }
        XFree(info);
      }
    }
    if (configs != nullptr) XFree(configs);
    if (!found) {
      *error = "no GLX configuration with an X visual";
      return false;
    }
    const Window root = RootWindowOfScreen(parentAttributes.screen);
    colormap = XCreateColormap(display, root, chosen.visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.colormap = colormap;
    attributes.border_pixel = 0;
    attributes.background_pixmap = None;
    child = XCreateWindow(display, parent, 0, 0, static_cast<unsigned>(std::max(1, parentAttributes.width)),
                          static_cast<unsigned>(std::max(1, parentAttributes.height)), 0, chosen.depth,
                          InputOutput, chosen.visual, CWColormap | CWBorderPixel | CWBackPixmap, &attributes);
    MapChildOverParent(display, parent, child);
    XSync(display, False);
    return true;
  }

  bool createContext(GLXFBConfig config, std::string* error) {
    context = CreateContextAttribs()(display, config, nullptr, True, kContextAttributes);
    XSync(display, False);
    if (context == nullptr) {
      *error = "no OpenGL 3.3 core context";
      return false;
    }
    if (!glXMakeCurrent(display, child, context)) {
      *error = "cannot make the context current";
      return false;
    }
    KeepGlDriversLoadedUnderSanitizer();
    // Present as soon as drawn, not at the next refresh.
    const auto swapInterval = reinterpret_cast<PFNGLXSWAPINTERVALEXTPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")));
    const char* extensions = glXQueryExtensionsString(display, screen);
    if (swapInterval != nullptr && extensions != nullptr && std::strstr(extensions, "GLX_EXT_swap_control")) {
      swapInterval(display, child, 0);
    }
    return true;
  }

  bool createPipelines(std::string* error) {
    GLuint vertex = CompileShader(GL_VERTEX_SHADER, kVertexShader, error);
    if (vertex == 0) return false;
    GLuint fragments[3] = {0, 0, 0};
    const char* sources[3] = {kYuvFragmentShader, kPlanarYuvFragmentShader, kRgbFragmentShader};
    bool compiled = true;
    for (int i = 0; i < 3 && compiled; ++i) {
      fragments[i] = CompileShader(GL_FRAGMENT_SHADER, sources[i], error);
      compiled = fragments[i] != 0;
    }
    if (!compiled) {
      glDeleteShader(vertex);
      for (GLuint fragment : fragments) {
        if (fragment != 0) glDeleteShader(fragment);
      }
      *error = "shader compile failed: " + *error;
      return false;
    }
    yuv.program = LinkProgram(vertex, fragments[0], error);
    planarYuv.program = yuv.program != 0 ? LinkProgram(vertex, fragments[1], error) : 0;
    rgbProgram = planarYuv.program != 0 ? LinkProgram(vertex, fragments[2], error) : 0;
    glDeleteShader(vertex);
    for (GLuint fragment : fragments) glDeleteShader(fragment);
    if (rgbProgram == 0) {
      *error = "pipeline failed: " + *error;
      return false;
    }
    yuv.bind({"uLuma", "uChroma"});
    planarYuv.bind({"uLuma", "uCb", "uCr"});
    glUseProgram(rgbProgram);
    glUniform1i(glGetUniformLocation(rgbProgram, "uRgb"), 0);

    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glGenBuffers(1, &vertexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(QuadVertices), nullptr, GL_DYNAMIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);

    glGenTextures(kTextureCount, textures);
    for (GLuint texture : textures) {
      glBindTexture(GL_TEXTURE_2D, texture);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (glGetError() != GL_NO_ERROR) {
      *error = "GL setup failed";
      return false;
    }
    return true;
  }
};

std::unique_ptr<VideoRenderSurface> VideoRenderSurface::Create(void* display, unsigned long parent,
                                                               Failure* failure, std::string* error) {
  *failure = Failure::kNotAView;
  XWindowAttributes parentAttributes{};
  auto native = std::make_unique<Native>();
  native->display = OpenOwnConnection(display, parent, &parentAttributes, error);
  if (native->display == nullptr) return nullptr;
  native->parent = parent;
  *failure = Failure::kContext;
  GLXFBConfig config = nullptr;
  if (!native->createWindow(parentAttributes, &config, error) || !native->createContext(config, error)) {
    return nullptr;
  }
  *failure = Failure::kShader;
  if (!native->createPipelines(error)) return nullptr;
  *failure = Failure::kNone;
  std::unique_ptr<VideoRenderSurface> surface(new VideoRenderSurface(std::move(native)));
  surface->width_ = std::max(1, parentAttributes.width);
  surface->height_ = std::max(1, parentAttributes.height);
  return surface;
}

VideoRenderSurface::VideoRenderSurface(std::unique_ptr<Native> native) : native_(std::move(native)) {}

VideoRenderSurface::~VideoRenderSurface() = default;

unsigned long VideoRenderSurface::window() const { return native_->child; }

bool VideoRenderSurface::prepare() {
  Native& n = *native_;
  int width = width_;
  int height = height_;
  // The child goes with a destroyed parent.
  if (!FollowParent(n.display, n.parent, &width, &height)) n.lost = true;
  if (n.lost) return false;
  if (width != width_ || height != height_) {
    XResizeWindow(n.display, n.child, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(n.display, False);
    // Mesa takes a new window size at a swap; before the first one it would
    // draw the next picture at the old size.
    if (!n.swapped) {
      drawBlack();
      glXSwapBuffers(n.display, n.child);
      n.swapped = true;
    }
    width_ = width;
    height_ = height;
  }
  return true;
}

bool VideoRenderSurface::upload(int unit, const PlaneView& plane, std::string* error) {
  const TextureFormat format = TextureFormatOf(plane.format);
  const int rowBytes = plane.width * format.bytesPerSample;
  if (plane.data == nullptr || plane.width < 1 || plane.height < 1 || plane.stride < rowBytes) {
    *error = "plane without data";
    return false;
  }
  Native& n = *native_;
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, n.textures[unit]);
  Native::Shape& shape = n.shapes[unit];
  if (shape.width != plane.width || shape.height != plane.height || shape.internalFormat != format.internalFormat) {
    glTexImage2D(GL_TEXTURE_2D, 0, format.internalFormat, plane.width, plane.height, 0, format.format, format.type,
                 nullptr);
    shape = {plane.width, plane.height, format.internalFormat};
  }
  const uint8_t* pixels = plane.data;
  int rowLength = plane.stride / format.bytesPerSample;
  if (plane.stride % format.bytesPerSample != 0) {
    repack_.resize(static_cast<size_t>(rowBytes) * static_cast<size_t>(plane.height));
    for (int row = 0; row < plane.height; ++row) {
      std::memcpy(repack_.data() + static_cast<size_t>(row) * rowBytes,
                  plane.data + static_cast<size_t>(row) * plane.stride, static_cast<size_t>(rowBytes));
    }
    pixels = repack_.data();
    rowLength = plane.width;
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plane.width, plane.height, format.format, format.type, pixels);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  const GLenum status = glGetError();
  if (status != GL_NO_ERROR) {
    *error = "texture upload failed, GL error " + std::to_string(status);
    return false;
  }
  return true;
}

void VideoRenderSurface::drawBlack() {
  glViewport(0, 0, width_, height_);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

bool VideoRenderSurface::drawYuv(const PlaneView& luma, const PlaneView& chroma, const YuvToRgb& conversion,
                                 const QuadVertices& quad, std::string* error) {
  drawBlack();
  if (!upload(0, luma, error) || !upload(1, chroma, error)) return false;
  UseYuvProgram(native_->yuv, conversion);
  return drawQuad(quad, error);
}

bool VideoRenderSurface::drawPlanarYuv(const PlaneView& luma, const PlaneView& cb, const PlaneView& cr,
                                       const YuvToRgb& conversion, const QuadVertices& quad, std::string* error) {
  drawBlack();
  if (!upload(0, luma, error) || !upload(1, cb, error) || !upload(2, cr, error)) return false;
  UseYuvProgram(native_->planarYuv, conversion);
  return drawQuad(quad, error);
}

bool VideoRenderSurface::drawRgb(const PlaneView& pixels, const QuadVertices& quad, std::string* error) {
  drawBlack();
  if (!upload(0, pixels, error)) return false;
  glUseProgram(native_->rgbProgram);
  return drawQuad(quad, error);
}

bool VideoRenderSurface::drawQuad(const QuadVertices& quad, std::string* error) {
  Native& n = *native_;
  glBindVertexArray(n.vertexArray);
  glBindBuffer(GL_ARRAY_BUFFER, n.vertexBuffer);
  glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(QuadVertices), quad.data());
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  const GLenum status = glGetError();
  if (status != GL_NO_ERROR) {
    *error = "draw failed, GL error " + std::to_string(status);
    return false;
  }
  return true;
}

bool VideoRenderSurface::present(std::string* error) {
  Native& n = *native_;
  const uint64_t errorsBefore = ErrorsOf(n.display);
  glXSwapBuffers(n.display, n.child);
  n.swapped = true;
  // Round trip: the picture is on the server before the frame counts as shown,
  // and the render thread cannot run ahead of the server.
  XSync(n.display, False);
  if (ErrorsOf(n.display) != errorsBefore) {
    *error = "the server refused the picture (window gone?)";
    return false;
  }
  return true;
}

}  // namespace orvan::internal
